# The project's entry points. `make run` and `make test` install the stack
# from Debian's packages first when anything is missing.
JOBS ?= $(shell nproc)
export CTEST_OUTPUT_ON_FAILURE = 1

.PHONY: run test release-check bench deps release debug format clean

run: release
	./build/release/tolvern

test: deps
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DTOLVERN_SANITIZE=ON -DTOLVERN_WERROR=ON
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 300

# Everything (server, tests, benchmark clients) as a Release build with
# warnings as errors: the optimiser finds warnings the Debug build does not.
release-check: deps
	cmake -S . -B build/release-check -DCMAKE_BUILD_TYPE=Release -DTOLVERN_WERROR=ON
	cmake --build build/release-check -j $(JOBS)

bench: release
	bash bench/run.sh build/release/tolvern

release: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS) --target tolvern

deps:
	@bash scripts/install-deps.sh

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h')

clean:
	rm -rf build

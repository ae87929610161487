# The project's entry points. `make run` and `make test` install the stack
# from Debian's packages first when anything is missing.
JOBS ?= $(shell nproc)
export CTEST_OUTPUT_ON_FAILURE = 1

# Where `make install` puts things (packaging/install.sh says what goes where).
PREFIX ?= /usr/local
SYSCONFDIR ?= /etc
UNITDIR ?= $(PREFIX)/lib/systemd/system
DESTDIR ?=
# The version compiled into the release build, e.g. `make deb TOLVERN_VERSION=v0.1.5`;
# unset, the build keeps the one it has (the project's at first).
TOLVERN_VERSION ?=
# The binary `make install` and `make deb` take (the release build's).
RELEASE_BIN = build/release/tolvern

.PHONY: run test release-check bench deps release debug format clean install deb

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

# `make bench BENCH_ARGS=--two-cores` runs every benchmark pinned to two cores.
bench: release
	bash bench/run.sh $(BENCH_ARGS) build/release/tolvern

release: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release $(if $(TOLVERN_VERSION),-DTOLVERN_VERSION=$(TOLVERN_VERSION))
	cmake --build build/release -j $(JOBS) --target tolvern

# The release binary, its systemd unit, manual page and example settings.
install: release
	DESTDIR='$(DESTDIR)' PREFIX='$(PREFIX)' SYSCONFDIR='$(SYSCONFDIR)' UNITDIR='$(UNITDIR)' \
	  bash packaging/install.sh $(RELEASE_BIN)

# A Debian package of the release binary, build/tolvern_VERSION_ARCH.deb
# (dpkg-deb, no root needed).
deb: release
	bash packaging/build-deb.sh $(RELEASE_BIN) build

deps:
	@bash scripts/install-deps.sh

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h')

clean:
	rm -rf build

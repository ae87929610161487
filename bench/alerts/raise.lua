-- The wrk script of bench/alerts/run.sh: every request raises one of
-- BENCH_KEYS alert keys through the generic endpoint with the API key in
-- BENCH_KEY; each thread starts at a key of its own. At the end it prints
-- "name: value" lines for the script to read.
local threads = {}

function setup(thread)
  thread:set("first", #threads * 97)
  table.insert(threads, thread)
end

local keys = tonumber(os.getenv("BENCH_KEYS") or "1000")
local n = 0

function init()
  n = first or 0
  wrk.method = "POST"
  wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_KEY")
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  n = n + 1
  return wrk.format(nil, "/api/v1/alerts", nil, '{"key":"k' .. (n % keys) .. '","summary":"bench raise"}')
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("raises per second: %.1f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("errors: %d\n", e.connect + e.read + e.write + e.timeout + e.status))
  io.write(string.format("p99 ms: %.2f\n", latency:percentile(99) / 1000))
  io.write(string.format("worst ms: %.2f\n", latency.max / 1000))
end

-- wrk script for plain GET runs: prints the same "WRK ..." summary line as
-- upload.lua so that bench/footprint.sh reads both alike. WRK_CLOSE=1 in the
-- environment asks for a new connection per request.

if os.getenv("WRK_CLOSE") == "1" then wrk.headers["Connection"] = "close" end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRK %d %d %d %.3f %d %d\n", summary.requests, e.status,
                         e.connect + e.read + e.write + e.timeout, summary.duration / 1e6,
                         latency:percentile(50), latency:percentile(99)))
end

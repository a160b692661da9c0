-- wrk script: POSTs one transfer request of 100 gauge values to "/api/upload"
-- on every call, the shape local programs send, with names and tags that pass
-- the route's checks. The body is built once; its timestamp is the start time.
-- WRK_CLOSE=1 in the environment asks for a new connection per request.
-- At the end one line "WRK <requests> <non-2xx> <socket errors> <seconds>
-- <p50 us> <p99 us>" is printed for bench/footprint.sh to read.

local values_per_request = 100
local metrics = {
  "sys.cpu.usage", "sys.mem.used", "sys.disk.io.util", "app.http.req.count",
  "app.http.req.latency", "app.queue.depth", "app.cache.hit_ratio", "app.gc.pause_ms",
}

local now = os.time()
local parts = {}
for i = 1, values_per_request do
  local metric = metrics[(i - 1) % #metrics + 1]
  parts[i] = string.format(
    '{"Metric":"%s","Endpoint":"bench-host","Tags":"instance=%d","Value":%d.5,' ..
    '"Timestamp":%d,"MetricType":"GAUGE","Frequency":60}',
    metric, i, i, now)
end

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
if os.getenv("WRK_CLOSE") == "1" then wrk.headers["Connection"] = "close" end
wrk.body = '{"SessionId":"bench-upload","Ip":"127.0.0.1","Token":"0000000000",' ..
           '"MetricValues":[' .. table.concat(parts, ",") .. ']}'

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRK %d %d %d %.3f %d %d\n", summary.requests, e.status,
                         e.connect + e.read + e.write + e.timeout, summary.duration / 1e6,
                         latency:percentile(50), latency:percentile(99)))
end

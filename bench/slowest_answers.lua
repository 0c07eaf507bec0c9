-- wrk: after the run, one line "slowest: A B C D" with the latencies in milliseconds of the
-- slowest answer, the 10th, the 100th and the 1000th slowest, from wrk's latency histogram.
function done(summary, latency, requests)
  local n = summary.requests
  local slowest = {}
  for _, k in ipairs({1, 10, 100, 1000}) do
    local at = k == 1 and latency.max or latency:percentile(100 * (n - k + 0.5) / n)
    slowest[#slowest + 1] = string.format("%.1f", at / 1000)
  end
  io.write("slowest: " .. table.concat(slowest, " ") .. "\n")
end

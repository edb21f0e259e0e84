-- Pipelined GET / on every connection: PIPELINE requests (default 64) are
-- sent in one write, and the next batch once all their answers are read.
dofile(os.getenv("BENCH_LUA") .. "/common.lua")
local depth = tonumber(os.getenv("PIPELINE") or "64")

function init(args)
  local one = wrk.format("GET", "/")
  batch = string.rep(one, depth)
end

function request()
  return batch
end

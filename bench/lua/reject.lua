dofile(os.getenv("BENCH_LUA") .. "/common.lua")
expected = 401
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_FOREIGN_TOKEN")

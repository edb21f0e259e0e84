dofile(os.getenv("BENCH_LUA") .. "/common.lua")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"refresh_token":"' .. os.getenv("BENCH_REFRESH_TOKEN") .. '"}'

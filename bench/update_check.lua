-- wrk: every request is the update check in the file UPDATE_CHECK_BODY, from a bootstrap whose
-- installed launcher is outdated, so that each answer names the release; with the fields a
-- bootstrap sends, which accept gzip.
local file = assert(io.open(assert(os.getenv("UPDATE_CHECK_BODY")), "rb"))
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "*/*"
wrk.headers["Accept-Encoding"] = "gzip"
wrk.body = file:read("*a")
file:close()
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "slowest_answers.lua")

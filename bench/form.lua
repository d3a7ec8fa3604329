-- wrk: every request of the form pages is a POST of a url-encoded body
-- with a Cookie header.
wrk.method = "POST"
wrk.body = "name=zorvo&note=a+short+note"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "session=abc123; theme=dark"

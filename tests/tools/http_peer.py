#!/usr/bin/python3
"""A small aiohttp server the HTTP client tests talk to: a peer we did not write.

Prints "PORTS <plain> <tls>" once listening on 127.0.0.1 and exits by itself after
--lifetime seconds.
"""
import argparse
import asyncio
import hashlib
import json
import ssl
import sys

from aiohttp import web

closed_streams = 0


async def echo(request):
    body = await request.read()
    return web.json_response({
        "method": request.method,
        "path": request.path,
        "raw_path": request.raw_path,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body": body.decode("utf-8", "replace"),
        "chunked": request.headers.get("Transfer-Encoding", "") == "chunked",
        "scheme": request.scheme,
    })


async def chunked(request):
    resp = web.StreamResponse(headers={"Content-Type": "text/plain"})
    resp.enable_chunked_encoding()
    await resp.prepare(request)
    for i in range(5):
        await resp.write(("piece-%d;" % i).encode())
        await asyncio.sleep(0.02)
    await resp.write_eof()
    return resp


async def sse(request):
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream",
                                       "Cache-Control": "no-cache"})
    await resp.prepare(request)
    for i in range(int(request.query.get("n", "3"))):
        await resp.write(('event: delta\ndata: {"i": %d}\n\n' % i).encode())
        await asyncio.sleep(0.05)
    await resp.write(b"data: [DONE]\n\n")
    await resp.write_eof()
    return resp


async def multipart(request):
    form = await request.post()
    out = {}
    for name, value in form.items():
        if isinstance(value, web.FileField):
            data = value.file.read()
            out[name] = {"filename": value.filename, "content_type": value.content_type,
                         "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        else:
            out[name] = value
    return web.json_response(out)


async def stall(request):
    global closed_streams
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await resp.prepare(request)
    await resp.write(b"data: first\n\n")
    # Say nothing more; watch for the client going away, which the C++ test waits to see.
    for _ in range(600):
        transport = request.transport
        if transport is None or transport.is_closing():
            closed_streams += 1
            break
        await asyncio.sleep(0.05)
    return resp


async def closed(request):
    return web.json_response({"closed": closed_streams})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()

    app = web.Application()
    app.add_routes([web.post("/echo", echo), web.put("/echo", echo), web.get("/chunked", chunked),
                    web.get("/sse", sse), web.post("/multipart", multipart),
                    web.get("/stall", stall), web.get("/closed", closed)])
    runner = web.AppRunner(app)
    await runner.setup()
    plain = web.TCPSite(runner, "127.0.0.1", 0)
    await plain.start()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    secure = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await secure.start()
    ports = [site._server.sockets[0].getsockname()[1] for site in (plain, secure)]
    print("PORTS %d %d" % tuple(ports), flush=True)
    await asyncio.sleep(args.lifetime)
    await runner.cleanup()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

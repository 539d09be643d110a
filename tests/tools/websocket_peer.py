#!/usr/bin/python3
"""A websockets server the WebSocket client tests talk to: a peer we did not write.

Prints "PORTS <plain> <tls>" once listening on 127.0.0.1 and exits by itself after
--lifetime seconds. The path picks the behaviour:
  /echo                     every message back with its type, until the client closes
  /headers                  one text message: the upgrade request as JSON, then echo
  /close?code=N&reason=R    waits for one message, then closes with that code and reason
  /ping                     pings with b"srv", waits for the pong, sends "pong-ok", then echo
  /fragments                one text message sent as three fragments, then echo
  /reject                   refuses the upgrade with 403 and a JSON body
"""
import argparse
import asyncio
import http
import json
import ssl
import sys
from urllib.parse import parse_qs, urlsplit

import websockets


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def handler(ws, path=None):
    url = urlsplit(ws.path)
    query = parse_qs(url.query)
    if url.path == "/headers":
        await ws.send(json.dumps({
            "path": ws.path,
            "headers": [[k, v] for k, v in ws.request_headers.raw_items()],
            "subprotocol": ws.subprotocol,
        }))
        await echo(ws)
    elif url.path == "/close":
        await ws.recv()
        await ws.close(code=int(query["code"][0]), reason=query.get("reason", [""])[0])
    elif url.path == "/ping":
        waiter = await ws.ping(b"srv")
        await asyncio.wait_for(waiter, 10)
        await ws.send("pong-ok")
        await echo(ws)
    elif url.path == "/fragments":
        await ws.send(["caf", "\u00e9 ", "\u2615"])
        await echo(ws)
    else:
        await echo(ws)


async def process_request(path, request_headers):
    if urlsplit(path).path == "/reject":
        return (http.HTTPStatus.FORBIDDEN, [("Content-Type", "application/json")],
                b'{"error": {"message": "forbidden"}}')
    return None


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()

    options = dict(subprotocols=["realtime", "chat"], max_size=64 * 1024 * 1024,
                   process_request=process_request, ping_interval=None)
    plain = await websockets.serve(handler, "127.0.0.1", 0, **options)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    secure = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, **options)
    ports = [server.sockets[0].getsockname()[1] for server in (plain, secure)]
    print("PORTS %d %d" % tuple(ports), flush=True)
    await asyncio.sleep(args.lifetime)
    for server in (plain, secure):
        server.close()
        await server.wait_closed()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

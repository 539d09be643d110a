#!/usr/bin/env python3
"""A Pipecat-style voice agent on 127.0.0.1 for the session's tests, on the websockets package.

Prints "PORT <n>", takes one connection, decodes the client's first binary message as a
Frame carrying audio and answers with one frame of each kind (text, audio, transcription,
message, interruption, then text "done"). At the client's next message it prints
"AUDIO <bytes> <rate> <channels> <message length>" for the first one and closes normally.
The Frame wire form is written and read by hand (protobuf is not needed here).

  /usr/bin/python3 tests/tools/pipecat_peer.py --lifetime 60
"""
import argparse
import asyncio
import sys

import websockets


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, wire_type, payload):
    key = varint((number << 3) | wire_type)
    if wire_type == 2:
        return key + varint(len(payload)) + payload
    return key + varint(payload)


def frame(kind, body):
    return field(kind, 2, body)


def read_varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def fields(data):
    i, out = 0, {}
    while i < len(data):
        key, i = read_varint(data, i)
        number, wire_type = key >> 3, key & 7
        if wire_type == 2:
            length, i = read_varint(data, i)
            out[number] = data[i:i + length]
            i += length
        else:
            out[number], i = read_varint(data, i)
    return out


ANSWER = [
    frame(1, field(3, 2, b"agent text")),
    frame(2, field(3, 2, bytes([3]) * 480) + field(4, 0, 24000) + field(5, 0, 1)),
    frame(3, field(3, 2, b"user said") + field(4, 2, b"u1")),
    frame(4, field(1, 2, b'{"type":"hello"}')),
    frame(5, b""),
    frame(1, field(3, 2, b"done")),
]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    done = asyncio.get_running_loop().create_future()

    async def agent(ws, path=None):
        first = await ws.recv()
        audio = fields(fields(first)[2])
        for message in ANSWER:
            await ws.send(message)
        await ws.recv()
        print("AUDIO %d %d %d %d" % (len(audio[3]), audio.get(4, 0), audio.get(5, 0), len(first)),
              flush=True)
        await ws.close(1000)
        done.set_result(True)

    async with websockets.serve(agent, "127.0.0.1", 0) as server:
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        try:
            await asyncio.wait_for(done, args.lifetime)
        except asyncio.TimeoutError:
            sys.exit(1)


asyncio.run(main())

#!/usr/bin/env python3
"""Runs the structured-concurrency scenario table in asyncio.TaskGroup (Python 3.11+) and
writes each scenario with its trace to tests/fixtures/qorv_core/task_group_traces.json.

The C++ test interprets the same scenarios with qorv_core::TaskGroup and compares traces.
Times are milliseconds; FOREVER stands for an await that only a cancellation ends.

    /usr/bin/python3 tests/tools/task_group_traces.py
"""
import asyncio
import json
import pathlib
import sys

FOREVER = 5000


def child(name, steps, cleanup=None):
    return {"name": name, "steps": steps, "cleanup": cleanup or []}


SCENARIOS = [
    {"name": "all_children_finish",
     "children": [child("a", [["sleep", 20]]), child("b", [["sleep", 10]])],
     "body": []},
    {"name": "failing_child_cancels_siblings_and_body",
     "children": [child("a", [["sleep", FOREVER]]), child("b", [["sleep", 10], ["fail"]])],
     "body": [["sleep", FOREVER]]},
    {"name": "outside_cancel",
     "children": [child("a", [["sleep", FOREVER]]), child("b", [["sleep", FOREVER]])],
     "body": [["sleep", FOREVER]],
     "outside": {"cancel_after": 20}},
    {"name": "time_out",
     "children": [child("a", [["sleep", FOREVER]]), child("b", [["sleep", FOREVER]])],
     "body": [["sleep", FOREVER]],
     "outside": {"timeout": 20}},
    {"name": "child_cancelling_itself_ends_alone",
     "children": [child("a", [["sleep", 10], ["cancel_self"]]), child("b", [["sleep", 30]])],
     "body": [["sleep", 20]]},
    {"name": "error_in_cleanup_joins_the_group",
     "children": [child("a", [["sleep", FOREVER]], cleanup=[["fail"]]),
                  child("b", [["sleep", 10], ["fail"]])],
     "body": [["sleep", FOREVER]]},
    {"name": "cleanup_may_await_after_cancellation",
     "children": [child("a", [["sleep", FOREVER]], cleanup=[["sleep", 10]]),
                  child("b", [["sleep", 10], ["fail"]])],
     "body": [["sleep", FOREVER]],
     "body_cleanup": [["sleep", 5]]},
    {"name": "failing_body_cancels_children",
     "children": [child("a", [["sleep", FOREVER]])],
     "body": [["sleep", 10], ["fail"]]},
    {"name": "body_cancelling_itself_ends_the_group",
     "children": [child("a", [["sleep", FOREVER]]), child("b", [["sleep", FOREVER]])],
     "body": [["sleep", 10], ["cancel_self"]]},
    {"name": "body_awaiting_failed_child_sees_cancellation",
     "children": [child("a", [["sleep", 10], ["fail"]])],
     "body": [["await", "a"]]},
    {"name": "body_awaiting_self_cancelled_child",
     "children": [child("send", [["sleep", 10], ["cancel_self"]]),
                  child("receive", [["sleep", FOREVER]])],
     "body": [["await", "send"]],
     "body_cleanup": [["sleep", 5]]},
    {"name": "spawn_from_plain_callback",
     "children": [child("a", [["sleep", 30]])],
     "body": [],
     "callbacks": [{"after": 10, "spawn": child("c", [["sleep", 10]])}]},
    {"name": "child_failing_after_body_returned",
     "children": [child("a", [["sleep", 10], ["fail"]]), child("b", [["sleep", FOREVER]])],
     "body": []},
    {"name": "outside_cancel_after_body_returned",
     "children": [child("a", [["sleep", FOREVER]])],
     "body": [],
     "outside": {"cancel_after": 10}},
    {"name": "outside_cancel_while_aborting_keeps_errors",
     "children": [child("a", [["sleep", FOREVER]], cleanup=[["sleep", 30]]),
                  child("b", [["sleep", 10], ["fail"]])],
     "body": [["sleep", FOREVER]],
     # On an event, not a clock: the outside cancel must land while a's clean-up runs, after
     # b's failure has begun the abort, however slowly the loop starts.
     "outside": {"cancel_when_cancelled": "a"}},
]


class Trace:
    def __init__(self):
        self.started, self.cancelled, self.cleanup_done, self.finished = [], [], [], []
        self.on_cancelled = None

    def to_json(self, result):
        return {"started": self.started, "cancelled": sorted(self.cancelled),
                "cleanup_done": sorted(self.cleanup_done), "finished": sorted(self.finished),
                "result": result}


async def run_steps(name, steps, tasks):
    """Returns True when the steps end by cancelling themselves."""
    for step in steps:
        if step[0] == "sleep":
            await asyncio.sleep(step[1] / 1000)
        elif step[0] == "fail":
            raise ValueError(name)
        elif step[0] == "cancel_self":
            return True
        elif step[0] == "await":
            await tasks[step[1]]
    return False


async def run_actor(name, steps, cleanup, trace, tasks):
    try:
        self_cancel = await run_steps(name, steps, tasks)
    except asyncio.CancelledError:
        trace.cancelled.append(name)
        if trace.on_cancelled:
            trace.on_cancelled(name)
        await run_steps(name + "-cleanup", cleanup, tasks)
        trace.cleanup_done.append(name)
        raise
    if self_cancel:
        raise asyncio.CancelledError()
    trace.finished.append(name)


def describe(exc):
    if exc is None:
        return {"kind": "ok"}
    if isinstance(exc, BaseExceptionGroup):
        return {"kind": "ExceptionGroup",
                "errors": [f"{type(e).__name__}:{e}" for e in exc.exceptions]}
    return {"kind": type(exc).__name__}


async def run_scenario(sc):
    trace = Trace()
    tasks = {}

    def spawn(tg, spec):
        tasks[spec["name"]] = tg.create_task(logged_start(spec, trace, tasks))

    async def group_main():
        async with asyncio.TaskGroup() as tg:
            for spec in sc["children"]:
                spawn(tg, spec)
            loop = asyncio.get_running_loop()
            for cb in sc.get("callbacks", []):
                loop.call_later(cb["after"] / 1000, spawn, tg, cb["spawn"])
            await run_actor("body", sc["body"], sc.get("body_cleanup", []), trace, tasks)

    outside = sc.get("outside") or {}
    error = None
    try:
        if "timeout" in outside:
            await asyncio.wait_for(group_main(), outside["timeout"] / 1000)
        else:
            task = asyncio.create_task(group_main())
            loop = asyncio.get_running_loop()
            if "cancel_after" in outside:
                loop.call_later(outside["cancel_after"] / 1000, task.cancel)
            if "cancel_when_cancelled" in outside:
                trigger = outside["cancel_when_cancelled"]
                trace.on_cancelled = lambda name: name == trigger and loop.call_soon(task.cancel)
            await task
    except BaseException as e:  # noqa: B902 - the trace records every outcome
        error = e
    return trace.to_json(describe(error))


async def logged_start(spec, trace, tasks):
    trace.started.append(spec["name"])
    await run_actor(spec["name"], spec["steps"], spec["cleanup"], trace, tasks)


def main():
    if sys.version_info < (3, 11):
        sys.exit("asyncio.TaskGroup needs Python 3.11 or later")
    out = []
    for sc in SCENARIOS:
        out.append({"scenario": sc, "trace": asyncio.run(run_scenario(sc))})
    root = pathlib.Path(__file__).resolve().parents[2]
    path = root / "tests" / "fixtures" / "qorv_core" / "task_group_traces.json"
    path.write_text(json.dumps(out, indent=1) + "\n")
    print(f"wrote {len(out)} scenarios to {path}")


if __name__ == "__main__":
    main()

"""Answers left pending when their event loop is closed, and answers caught in reference cycles:
what the collector frees of them. Run as a script (a fresh interpreter per measurement, so that
descriptor counts are the process's own):

    python abandoned_answers.py pending native|python [count]
    python abandoned_answers.py cycle native|python|pollination [count]

Each prints one JSON line."""

import asyncio
import contextlib
import gc
import io
import json
import logging
import os
import sys
import time
import weakref



def mindset_class(kind):
    if kind == "pollination":  # the image-link mindset, around the native chat answer
        import drawsmith

        return drawsmith.PollinationMindset
    if kind == "python":
        from zem_twin.actor import GptMindset
    else:
        from zem_actor_openai import GptMindset
    return GptMindset


class CountingStdout(io.StringIO):
    writes = 0

    def write(self, text):
        self.writes += 1
        return super().write(text)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def forget_client_task_states():
    """The current client's HTTP layer (anyio) keeps a state per task in a module-level table
    whose entries lead back to their task, so a task abandoned inside one of its time-out
    scopes is never freed, whoever wrote the answer. Those entries are dropped, so that what
    is measured is what the answers themselves hold."""
    backend = sys.modules.get("anyio._backends._asyncio")
    if backend is not None:
        backend._task_states.clear()


def pending(kind, count):
    """`count` answers through the real client, each stalled by the local server after the role
    chunk; the loop is closed under them and every reference to them dropped."""
    import openai
    from client_line import client_options

    from openai_server import LocalServer

    key = "sk-abandoned-0123456789"
    mindset_type = mindset_class(kind)
    logging.getLogger("asyncio").disabled = True  # "Task was destroyed but it is pending!"
    with LocalServer(api_key=key) as server:
        # Both clients' ways: the 0.x one's globals, the current one's environment.
        openai.api_base, openai.api_key = server.base_url, key
        os.environ["OPENAI_BASE_URL"] = server.base_url
        os.environ["OPENAI_API_KEY"] = key
        gc.collect()
        before = open_descriptors()
        watched = []

        async def start_all():
            tasks = []
            for n in range(count):
                mindset = mindset_type("gpt-3.5-turbo", **client_options({"fault": "stall"}))
                watched.append(weakref.ref(mindset))
                tasks.append(asyncio.ensure_future(mindset.answer("S", "prompt %d" % n)))
            # Every answer waits for the stalled stream once its role chunk was printed.
            for _ in range(6000):
                if out.writes >= count or all(t.done() for t in tasks):
                    break
                await asyncio.sleep(0.005)
            return sum(not t.done() for t in tasks)

        out = CountingStdout()
        loop = asyncio.new_event_loop()
        with contextlib.redirect_stdout(out):
            started = loop.run_until_complete(start_all())
        loop.close()
        del loop
        forget_client_task_states()
        while_held = open_descriptors() - before
        gc.collect()
        gc.collect()
        # The server's ends close once its loop sees the peers gone.
        for _ in range(600):
            if open_descriptors() <= before:
                break
            time.sleep(0.05)
        after = open_descriptors() - before
        alive = sum(ref() is not None for ref in watched)
    return {"started": started, "descriptors_held": while_held, "descriptors_left": after,
            "mindsets_left": alive}


def cycle(kind, count):
    """`count` answers suspended inside their stream, each reachable only through a cycle
    (mindset -> answer -> stream -> mindset); how many the collector frees. The stream and
    its iterator live only in the answer's locals."""
    mindset_type = mindset_class(kind)
    target = sys.modules[mindset_class("native" if kind == "pollination" else kind).__module__]
    gate_futures = []

    class Stream:
        def __init__(self, owner):
            self.owner = owner

        def __aiter__(self):
            return self

        async def __anext__(self):
            gate = asyncio.get_event_loop_policy().get_event_loop().create_future()
            gate_futures.append(gate)
            await gate

    class Chat:
        @staticmethod
        async def acreate(**kwargs):
            return Stream(kwargs.pop("owner"))

    class Client:
        ChatCompletion = Chat

    os.environ["OPENAI_API_KEY"] = "sk-cycle"
    target.openai = Client
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    watched = []
    for _ in range(count):
        mindset = mindset_type("gpt-3.5-turbo")
        mindset.extra_params = {"owner": mindset}
        answer = mindset.answer("S", "p")
        answer.send(None)  # suspended at the gate, inside `async for`
        mindset.answer_held = answer
        watched.append(weakref.ref(mindset))
    del mindset, answer
    gate_futures.clear()
    gc.collect()
    gc.collect()
    loop.close()
    return {"answers": count, "mindsets_left": sum(ref() is not None for ref in watched)}


if __name__ == "__main__":
    sys.unraisablehook = lambda unraisable: None  # late complaints of the abandoned clients
    what, kind = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    print(json.dumps((pending if what == "pending" else cycle)(kind, count)))

#!/usr/bin/env python3
"""Model folders with chat templates of several model families, and what Python Jinja2
renders for them.

Writes tests/fixtures/prompt_formatter/models/<model>/ (tokenizer_config.json, optionally
special_tokens_map.json and chat_template.jinja; no weights) and expected.json: for every
model and conversation, the rendered prompt or the message of the template's own error; for
calls with tools, documents and other options, the same; and for a conversation of some
thousands of messages through a template that loops over them inside a loop over them.
The environment is the one chat templates are written for: an immutable sandbox with
trim_blocks, lstrip_blocks and loop controls, json.dumps as tojson, raise_exception.
"""
import json
import os
from datetime import datetime

import jinja2
from jinja2.ext import loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment

ROOT = os.path.join(os.path.dirname(__file__), "..", "fixtures", "prompt_formatter")

LLAMA3 = (
    "{% set loop_messages = messages %}{% for message in loop_messages %}"
    "{% set content = '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n'"
    " + message['content'] | trim + '<|eot_id|>' %}{% if loop.index0 == 0 %}"
    "{% set content = bos_token + content %}{% endif %}{{ content }}{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{% endif %}"
)
MISTRAL = (
    "{{ bos_token }}{% for message in messages %}"
    "{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}"
    "{% endif %}{% if message['role'] == 'user' %}{{ '[INST] ' + message['content'] + ' [/INST]' }}"
    "{% elif message['role'] == 'assistant' %}{{ message['content'] + eos_token }}"
    "{% else %}{{ raise_exception('Only user and assistant roles are supported!') }}{% endif %}{% endfor %}"
)
CHATML = (
    "{% for message in messages %}{% if loop.first and messages[0]['role'] != 'system' %}"
    "{{ '<|im_start|>system\\nYou are a helpful assistant.<|im_end|>\\n' }}{% endif %}"
    "{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)
GEMMA = (
    "{{ bos_token }}{% if messages and messages[0]['role'] == 'system' %}"
    "{{ raise_exception('System role not supported') }}{% endif %}{% for message in messages %}"
    "{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}"
    "{% endif %}{% if (message['role'] == 'assistant') %}{% set role = 'model' %}"
    "{% else %}{% set role = message['role'] %}{% endif %}"
    "{{ '<start_of_turn>' + role + '\\n' + message['content'] | trim + '<end_of_turn>\\n' }}"
    "{% endfor %}{% if add_generation_prompt %}{{'<start_of_turn>model\\n'}}{% endif %}"
)
ZEPHYR = """{% for message in messages %}
{% if message['role'] == 'user' %}
{{ '<|user|>\\n' + message['content'] + eos_token }}
{% elif message['role'] == 'system' %}
{{ '<|system|>\\n' + message['content'] + eos_token }}
{% elif message['role'] == 'assistant' %}
{{ '<|assistant|>\\n'  + message['content'] + eos_token }}
{% endif %}
{% if loop.last and add_generation_prompt %}
{{ '<|assistant|>' }}
{% endif %}
{% endfor %}"""
TOOLS = (
    "{%- for message in messages %}{%- if loop.index0 > 5 %}{% break %}{% endif %}"
    "{{- message.role | upper }}: {{ message.content | tojson }}\n{%- endfor %}"
    "{%- if tools is none and documents is none %}[no tools]{% endif %}"
    "{{- additional_special_tokens | join(',') }}"
)

# A function-calling template in the published style: it filters the tool list and the
# documents, so it must also render a chat without tools (tools and documents are None).
FUNCTIONS = (
    "{%- set functions = tools | selectattr('type', 'equalto', 'function') | map(attribute='function') | list %}"
    "{%- set sources = documents | rejectattr('text', 'none') | list %}"
    "{%- if functions %}<|tools|>{% for f in functions %}\n{{ f | tojson }}{% endfor %}\n<|/tools|>\n{% endif %}"
    "{%- for doc in sources %}<|doc|>{{ doc.title }}: {{ doc.text }}\n{% endfor %}"
    "{%- for message in messages %}<|{{ message.role }}|>{{ message.content }}"
    "{%- for call in message.tool_calls | default(none) | map(attribute='function') %}"
    "<call>{{ call.name }}({{ call.arguments | tojson }})</call>{% endfor %}\n{% endfor %}"
    "{%- if enable_thinking is defined and not enable_thinking %}<|no_think|>{% endif %}"
    "{%- if add_generation_prompt %}<|assistant|>{% endif %}"
)
# Looks back over the conversation before every message, as templates that find the last
# user turn do: quadratic in the number of messages.
NESTED = (
    "{%- for message in messages %}{% set outer = loop.index0 %}{% set ns = namespace(n=0) %}"
    "{%- for other in messages[:outer] %}{% if other.role == message.role %}{% set ns.n = ns.n + 1 %}{% endif %}"
    "{%- endfor %}"
    "{{- message.role[0] }}{{ ns.n }}{{ ' ' if not loop.last }}{% endfor %}"
)
LONG_MESSAGES = 2000

MODELS = {
    # Stored as the local hub cache lays a model out; found by its hub name.
    "hub/models--meta-llama--Meta-Llama-3.1-8B-Instruct/snapshots/0123abcd": {
        "tokenizer_config.json": {
            "bos_token": {"__type": "AddedToken", "content": "<|begin_of_text|>", "lstrip": False},
            "eos_token": "<|eot_id|>", "chat_template": LLAMA3},
    },
    "hub/models--mistralai--Mistral-7B-Instruct-v0.3/snapshots/feed0001": {
        "tokenizer_config.json": {"chat_template": MISTRAL, "bos_token": "<unk>"},
        "special_tokens_map.json": {"bos_token": "<s>", "eos_token": {"content": "</s>"}},
    },
    "models/chatml": {"tokenizer_config.json": {"chat_template": CHATML, "eos_token": "<|im_end|>"}},
    "models/gemma": {"tokenizer_config.json": {"chat_template": GEMMA, "bos_token": "<bos>"}},
    "models/zephyr": {"tokenizer_config.json": {"eos_token": "</s>", "chat_template": "{{ 'ignored' }}"},
                      "chat_template.jinja": ZEPHYR},
    "models/functions": {"tokenizer_config.json": {"chat_template": FUNCTIONS, "eos_token": "</s>"}},
    "models/nested": {"tokenizer_config.json": {"chat_template": NESTED}},
    "models/named": {"tokenizer_config.json": {
        "chat_template": [{"name": "tool_use", "template": "{{ 'tools' }}"},
                          {"name": "default", "template": TOOLS}],
        "additional_special_tokens": ["<a>", {"content": "<b>"}]}},
}

CONVERSATIONS = {
    "full": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hello---how are you?"},
             {"role": "assistant", "content": "I'm fine---thank you!"},
             {"role": "user", "content": "What is the capital of France?"}],
    "pair": [{"role": "user", "content": "  Hi\nthere  "}, {"role": "assistant", "content": "Hello"}],
    "empty": [],
    "blank": [{"role": "user", "content": ""}],
    "unicode": [{"role": "user", "content": "caf\u00e9 \u2603 \"quoted\" <tag> \\ back"}],
}


WEATHER = {"type": "function", "function": {
    "name": "get_weather", "description": "Weather of a city",
    "parameters": {"type": "object", "properties": {"city": {"type": "string", "description": "e.g. Zürich"}},
                   "required": ["city"]}}}
CALL_CONVERSATION = [
    {"role": "user", "content": "Weather in Zürich?"},
    {"role": "assistant", "content": "", "tool_calls": [
        {"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Zürich"}}}]},
    {"role": "tool", "content": "{\"temperature\": 21.5}"},
]
# apply_chat_template calls with their options: tools, documents, a generation prompt, extra
# variables and a template name.
CALLS = {
    "functions_tools": ("models/functions", CALL_CONVERSATION, {"tools": [WEATHER], "add_generation_prompt": True}),
    "functions_documents": ("models/functions", CALL_CONVERSATION[:1], {
        "documents": [{"title": "Forecast", "text": "Sunny"}, {"title": "Empty", "text": None}]}),
    "functions_no_tools": ("models/functions", CALL_CONVERSATION[:1], {}),
    "functions_variables": ("models/functions", CALL_CONVERSATION[:1], {"variables": {"enable_thinking": False}}),
    "named_tools_pick_tool_use": ("models/named", CALL_CONVERSATION[:1], {"tools": [WEATHER]}),
    "named_by_name": ("models/named", CALL_CONVERSATION[:1], {"template_name": "tool_use"}),
    "chatml_generation_prompt": ("models/chatml", CALL_CONVERSATION[:1], {"add_generation_prompt": True}),
    "mistral_special_tokens_overridden": (
        "hub/models--mistralai--Mistral-7B-Instruct-v0.3/snapshots/feed0001", CALL_CONVERSATION[:1],
        {"variables": {"bos_token": "<BOS>"}}),
}


def long_conversation():
    """What the C++ test builds too: alternating user and assistant turns "m<i>"."""
    return [{"role": "user" if i % 2 == 0 else "assistant", "content": f"m{i}"} for i in range(LONG_MESSAGES)]


def environment():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    env.filters["tojson"] = lambda x, indent=None, separators=None, sort_keys=False: json.dumps(
        x, ensure_ascii=False, indent=indent, separators=separators, sort_keys=sort_keys)
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = lambda f: datetime.now().strftime(f)
    return env


def token(v):
    return v["content"] if isinstance(v, dict) else v


def special_tokens(files):
    out = {}
    for name in ("tokenizer_config.json", "special_tokens_map.json"):
        data = files.get(name, {})
        for key in ("bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"):
            if key in data:
                out[key] = token(data[key])
        if "additional_special_tokens" in data:
            out["additional_special_tokens"] = [token(t) for t in data["additional_special_tokens"]]
    return out


def template_of(files, tools=None, name=None):
    """The template apply_chat_template picks: a named one, else "tool_use" when tools are
    given and the model has it, else "default"."""
    if "chat_template.jinja" in files:
        return files["chat_template.jinja"]
    t = files["tokenizer_config.json"]["chat_template"]
    if isinstance(t, list):
        named = {x["name"]: x["template"] for x in t}
        if name is not None:
            return named[name]
        if tools is not None and "tool_use" in named:
            return named["tool_use"]
        return named["default"]
    return t


def render_call(env, files, messages, options):
    variables = dict(special_tokens(files))
    variables.update(options.get("variables", {}))
    source = template_of(files, options.get("tools"), options.get("template_name"))
    try:
        return {"text": env.from_string(source).render(
            messages=messages, tools=options.get("tools"), documents=options.get("documents"),
            add_generation_prompt=options.get("add_generation_prompt", False), **variables)}
    except jinja2.exceptions.TemplateError as e:
        return {"error": str(e)}


def main():
    expected = {}
    env = environment()
    for folder, files in MODELS.items():
        path = os.path.join(ROOT, folder)
        os.makedirs(path, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(path, name), "w", encoding="utf-8") as f:
                if name.endswith(".json"):
                    json.dump(content, f, ensure_ascii=False, indent=1)
                    f.write("\n")
                else:
                    f.write(content)
        rows = {}
        for conv_name, conv in CONVERSATIONS.items():
            try:
                rows[conv_name] = {"text": env.from_string(template_of(files)).render(
                    messages=conv, tools=None, documents=None, add_generation_prompt=False,
                    **special_tokens(files))}
            except jinja2.exceptions.TemplateError as e:
                rows[conv_name] = {"error": str(e)}
        expected[folder] = rows
    ref = os.path.join(ROOT, "hub", "models--meta-llama--Meta-Llama-3.1-8B-Instruct", "refs")
    os.makedirs(ref, exist_ok=True)
    with open(os.path.join(ref, "main"), "w") as f:
        f.write("0123abcd")
    ref = os.path.join(ROOT, "hub", "models--mistralai--Mistral-7B-Instruct-v0.3", "refs")
    os.makedirs(ref, exist_ok=True)
    with open(os.path.join(ref, "main"), "w") as f:
        f.write("feed0001\n")
    calls = {}
    for name, (folder, messages, options) in CALLS.items():
        calls[name] = {"folder": folder, "messages": messages, "options": options,
                       **render_call(env, MODELS[folder], messages, options)}
    long = {"folder": "models/nested", "messages": LONG_MESSAGES,
            **render_call(env, MODELS["models/nested"], long_conversation(), {})}
    with open(os.path.join(ROOT, "expected.json"), "w", encoding="utf-8") as f:
        json.dump({"conversations": CONVERSATIONS, "expected": expected, "calls": calls, "long": long}, f,
                  ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()

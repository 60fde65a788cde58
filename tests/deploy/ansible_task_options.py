#!/usr/bin/env python3
"""Checks the tasks of Ansible task files against the installed modules' documented options:
every task calls one module by its full name, gives only options (or aliases) that module has
and every option it requires. What --syntax-check leaves out, for tasks that run only on
Windows hosts and so cannot run here. Blocks are followed; set_fact's options are the facts it
sets, so only its full name is checked.

usage: ansible_task_options.py TASKS.yml...
Prints one line per problem; exits 1 if there is any.
"""
import json
import subprocess
import sys

import yaml

# Task keywords, not module options.
KEYWORDS = {
    "name", "when", "register", "vars", "delegate_to", "become", "become_user", "become_method",
    "failed_when", "changed_when", "ignore_errors", "loop", "loop_control", "no_log", "tags",
    "notify", "environment", "check_mode", "run_once", "until", "retries", "delay", "args",
}

docs = {}


def options_of(module):
    if module not in docs:
        out = subprocess.run(["ansible-doc", "-j", module], capture_output=True, text=True)
        doc = json.loads(out.stdout or "{}").get(module, {}).get("doc") if out.returncode == 0 else None
        docs[module] = None if doc is None else doc.get("options") or {}
    return docs[module]


FREE_OPTIONS = {"ansible.builtin.set_fact"}
BLOCK_PARTS = ("block", "rescue", "always")


def tasks_in(tasks):
    for task in tasks or []:
        if "block" in task:
            for part in BLOCK_PARTS:
                yield from tasks_in(task.get(part))
        else:
            yield task


problems = []
for path in sys.argv[1:]:
    for task in tasks_in(yaml.safe_load(open(path))):
        where = f"{path}: task {task.get('name')!r}"
        modules = [key for key in task if key not in KEYWORDS]
        if len(modules) != 1 or "." not in modules[0]:
            problems.append(f"{where}: not one module by its full name: {modules}")
            continue
        module = modules[0]
        options = options_of(module)
        if options is None:
            problems.append(f"{where}: no module {module} is installed")
            continue
        given = task[module] or {}
        if module in FREE_OPTIONS or not isinstance(given, dict):
            continue  # a free-form argument (e.g. meta's)
        names = {}
        for option, option_doc in options.items():
            for name in [option] + (option_doc.get("aliases") or []):
                names[name] = option
        for key in given:
            if key not in names:
                problems.append(f"{where}: {module} has no option {key}")
        named = {names[key] for key in given if key in names}
        for option, option_doc in options.items():
            if option_doc.get("required") and option not in named:
                problems.append(f"{where}: {module} requires {option}")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)

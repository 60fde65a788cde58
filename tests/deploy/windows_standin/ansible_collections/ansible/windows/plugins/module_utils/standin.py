"""What the stand-in Windows modules share: the record of calls, the case's behaviour and the
workstation's disk, which is the working folder (the connection deskforge_standin.workstation.
local_disk runs every module there): a Windows path is one file name in it.
"""
import hashlib
import json
import os

# The disk's files that are not the workstation's own.
CALLS = "standin_calls.jsonl"
BEHAVIOUR = "standin_behaviour.json"
PRODUCTS = "standin_products.json"


def record(module_name, params):
    """Appends the call, with the arguments as the task gave them, to the disk's record."""
    with open(CALLS, "a", encoding="utf-8") as calls:
        calls.write(json.dumps({"module": module_name, "args": params}) + "\n")


def behaviour(key, default):
    """What the test made this workstation do (the disk's standin_behaviour.json)."""
    if not os.path.exists(BEHAVIOUR):
        return default
    with open(BEHAVIOUR, encoding="utf-8") as settings:
        return json.load(settings).get(key, default)


def checksum(path, algorithm="sha1"):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as data:
        digest.update(data.read())
    return digest.hexdigest()


def directory_of(path):
    """A Windows path's folder ("C:\\a\\b.exe" -> "C:\\a")."""
    return path.rstrip("\\").rpartition("\\")[0]


def load_products():
    if not os.path.exists(PRODUCTS):
        return {}
    with open(PRODUCTS, encoding="utf-8") as products:
        return json.load(products)


def save_products(products):
    with open(PRODUCTS, "w", encoding="utf-8") as out:
        json.dump(products, out, indent=1)

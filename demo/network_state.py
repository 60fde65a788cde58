"""The demo workstation's network settings, shared by its "powershell" and "netsh" stand-ins.

One JSON file in the sandbox, network-state.json (DESKFORGE_DEMO_ROOT; without it the settings
live for one call only), holds what Windows keeps in the drivers and the TCP/IP stack:

  {"adapters": {NAME: {"guid": "{…}", "description": "Demo Network Adapter",
                       "register": "none" | "primary" | "both", "dns": null | ["10.20.0.53", …],
                       "properties": [{"display_name": …, "keyword": …, "type": 1,
                                       "value": RAW, "values": {RAW: DISPLAY, …}}, …]}},
   "tcp": {"autotuninglevel": "highlyrestricted", "chimney": "disabled", …}}

The file is made by the first call of a stand-in, with an entry for each of this machine's
interfaces (/sys/class/net); an adapter a test adds to "adapters" is listed too. An entry holds
the properties of a demo driver that offers every property the program knows, with values that
no profile sets, and the agency's internal DNS servers. "dns" null means the servers come from DHCP; "register" is how the adapter registers its
addresses in DNS (netsh's register=). A card swap is a new "guid" and "description" under the
same name; a rename moves the entry to another name. Each property
accepts only the raw values of its "values", as a driver's property page offers only its list.
The file is written sorted and indented, so the same settings always give the same bytes.
"""

import hashlib
import json
import os
import re
import sys

# (display name, keyword, initial raw value, {raw value: display value}).
DEMO_DRIVER = [
    ("Energy-Efficient Ethernet", "*EEE", "1", {"0": "Disabled", "1": "Enabled"}),
    ("Flow Control", "*FlowControl", "3",
     {"0": "Disabled", "1": "Tx Enabled", "2": "Rx Enabled", "3": "Rx & Tx Enabled"}),
    ("Interrupt Moderation", "*InterruptModeration", "1", {"0": "Disabled", "1": "Enabled"}),
    ("Power Saving Mode", "EnablePME", "1", {"0": "Disabled", "1": "Enabled"}),
    ("Jumbo Packet", "*JumboPacket", "9014",
     {"1514": "Disabled", "4088": "4088 Bytes", "9014": "9014 Bytes"}),
    ("Gigabit Lite", "EnableGigaLite", "1", {"0": "Disabled", "1": "Enabled"}),
    ("Green Ethernet", "EnableGreenEthernet", "1", {"0": "Disabled", "1": "Enabled"}),
    ("Advanced EEE", "AdvancedEEE", "1", {"0": "Disabled", "1": "Enabled"}),
    ("ARP Offload", "*PMARPOffload", "0", {"0": "Disabled", "1": "Enabled"}),
    ("NS Offload", "*PMNSOffload", "0", {"0": "Disabled", "1": "Enabled"}),
    ("Roaming Aggressiveness", "RoamAggressiveness", "3",
     {"0": "1. Lowest", "1": "2. Medium-Low", "2": "3. Medium", "3": "4. Medium-High",
      "4": "5. Highest"}),
    ("MIMO Power Save Mode", "MIMOPowerSaveMode", "0",
     {"0": "Static SMPS", "1": "Dynamic SMPS", "2": "No SMPS", "3": "Auto SMPS"}),
    ("Throughput Booster", "ThroughputBoosterEnabled", "0", {"0": "Disabled", "1": "Enabled"}),
    ("Packet Coalescing", "*PacketCoalescing", "1", {"0": "Disabled", "1": "Enabled"}),
    ("Preferred Band", "RoamingPreferredBandType", "1",
     {"0": "1. No Preference", "1": "2. Prefer 2.4GHz band", "2": "3. Prefer 5GHz band"}),
    ("Channel Width for 5GHz", "ChannelWidth52", "0", {"0": "20MHz Only", "1": "Auto"}),
    ("Fat Channel Intolerant", "FatChannelIntolerant", "1", {"0": "Disabled", "1": "Enabled"}),
    ("Speed & Duplex", "*SpeedDuplex", "0",
     {"0": "Auto Negotiation", "4": "100 Mbps Full Duplex", "6": "1.0 Gbps Full Duplex"}),
]
INTERNAL_DNS = ["10.20.0.53", "10.20.0.54"]
DEMO_DESCRIPTION = "Demo Network Adapter"

# netsh's TCP globals: the values each accepts, and the word Get-NetTCPSetting or
# Get-NetOffloadGlobalSetting shows for each.
TCP_GLOBALS = {
    "autotuninglevel": {"disabled": "Disabled", "highlyrestricted": "HighlyRestricted",
                        "restricted": "Restricted", "normal": "Normal",
                        "experimental": "Experimental"},
    "chimney": {"disabled": "Disabled", "enabled": "Enabled", "automatic": "Automatic"},
    "rss": {"disabled": "Disabled", "enabled": "Enabled"},
    "ecncapability": {"disabled": "Disabled", "enabled": "Enabled"},
}
INITIAL_TCP = {"autotuninglevel": "highlyrestricted", "chimney": "disabled", "rss": "enabled",
               "ecncapability": "disabled"}


def state_file():
    root = os.environ.get("DESKFORGE_DEMO_ROOT")
    return os.path.join(root, "network-state.json") if root else None


def load():
    """The settings; made at first use, with an entry for each of this machine's interfaces."""
    path = state_file()
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    state = {"adapters": {}, "tcp": dict(INITIAL_TCP)}
    for name in machine_adapters():
        adapter(state, name)
    save(state)
    return state


def save(state):
    path = state_file()
    if not path:
        return
    text = json.dumps(state, ensure_ascii=False, indent=1, sort_keys=True) + "\n"
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def adapter(state, name):
    """The adapter's entry, made on first use."""
    entry = state["adapters"].get(name)
    if entry is None:
        digest = hashlib.sha256(name.encode("utf-8")).hexdigest().upper()
        guid = "{%s-%s-%s-%s-%s}" % (digest[0:8], digest[8:12], digest[12:16], digest[16:20],
                                     digest[20:32])
        entry = {
            "guid": guid,
            "description": DEMO_DESCRIPTION,
            "register": "primary",
            "dns": list(INTERNAL_DNS),
            "properties": [
                {"display_name": d, "keyword": k, "type": 1, "value": v, "values": values}
                for d, k, v, values in DEMO_DRIVER
            ],
        }
        state["adapters"][name] = entry
    return entry


def machine_adapters():
    """This machine's network interfaces, as the demo's adapters."""
    if os.path.isdir("/sys/class/net"):
        return sorted(os.listdir("/sys/class/net"))
    return []


def record_call(program, args):
    root = os.environ.get("DESKFORGE_DEMO_ROOT")
    if root:
        with open(os.path.join(root, "calls.log"), "a", encoding="utf-8",
                  errors="surrogateescape") as f:
            f.write(program + " " + " ".join(args) + "\n")


def fail(text, code=1):
    sys.stderr.write(text + "\r\n")
    sys.exit(code)


_QUOTED = r"'((?:[^']|'')*)'"


def ps_string(script, option):
    """The single-quoted text after `option` in a PowerShell script, unquoted; None if absent.
    A backtick before a wildcard character is an escape there and goes too."""
    m = re.search(r"(?i)" + re.escape(option) + r"\s+" + _QUOTED, script)
    if not m:
        return None
    return m.group(1).replace("''", "'")


def ps_strings(script, option):
    """The comma-separated single-quoted texts after `option`."""
    m = re.search(r"(?i)" + re.escape(option) + r"\s+(" + _QUOTED + r"(?:\s*,\s*" + _QUOTED +
                  r")*)", script)
    if not m:
        return None
    return [t.replace("''", "'") for t in re.findall(_QUOTED, m.group(1))]


def matching(pattern, names):
    """The names that a PowerShell -Name pattern matches, ignoring case: * and ? and [...] are
    wildcards, a backtick makes the next character literal."""
    regex = ""
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "`" and i + 1 < len(pattern):
            regex += re.escape(pattern[i + 1])
            i += 2
            continue
        if c == "*":
            regex += ".*"
        elif c == "?":
            regex += "."
        elif c == "[":
            end = pattern.find("]", i + 1)
            if end < 0:
                regex += re.escape(c)
            else:
                regex += "[" + re.escape(pattern[i + 1:end]) + "]"
                i = end
        else:
            regex += re.escape(c)
        i += 1
    return [n for n in names if re.fullmatch(regex, n, re.IGNORECASE | re.DOTALL)]

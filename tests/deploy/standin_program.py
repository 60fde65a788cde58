#!/usr/bin/env python3
"""Stand-in for norvex_deskforge.exe on the stand-in Windows workstation (windows_standin/): run
as "norvex_deskforge.exe --run OPERATION --json ...", it ends with the exit code the disk's
standin_behaviour.json names as "exit" (default 0; the disk is the working folder) as the
program would: JSON events on standard output (log lines, the closing status, finished; CRLF), its
message on standard error for the codes where nothing ran, and log lines appended to
norvex_install.log beside itself (a Windows path: one file name on the stand-in disk). A Linux
exit status holds one byte, so the code (3010, 1618) is also written to the file that
DESKFORGE_STANDIN_EXIT_FILE names, which the stand-in win_command reads."""
import datetime
import json
import os
import sys

# Where nothing ran: the message the program writes on standard error and as an ERROR line.
NOTHING_RAN = {
    64: "norvex_deskforge: PCC contains invalid characters (only A-Z, 0-9, '-' and '_' allowed).",
    77: "norvex_deskforge: administrator rights are required; nothing was run",
    78: "norvex_deskforge: The program's folder C:\\Users\\Public\\Deskforge can be changed by users "
        "without administrator rights (the folder grants Users write access); nothing was run.",
    1618: "norvex_deskforge: Agent programs are running: Lumidor. Nothing was ended or run "
          "(--if-agents-running fail); try again later.",
}
CLOSING = {0: "Full setup complete.", 3010: "Full setup complete. Restart required.",
           1: "Full setup finished with errors.", 2: "Full setup stopped at a failed step."}


def main():
    args = sys.argv[1:]
    code = 0
    if os.path.exists("standin_behaviour.json"):
        with open("standin_behaviour.json", encoding="utf-8") as behaviour:
            code = json.load(behaviour).get("exit", 0)
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    operation = args[args.index("--run") + 1] if "--run" in args else ""
    lines = ["Norvex Deskforge started: " + " ".join(args)]
    if "--pcc" in args:
        lines.append("Configured PCC: %s | CID: %s" % (args[args.index("--pcc") + 1],
                                                       args[args.index("--cid") + 1]))
    events = [{"type": "log", "time": now, "level": "INFO", "text": text} for text in lines]
    if code in NOTHING_RAN:
        events.append({"type": "log", "time": now, "level": "ERROR", "text": NOTHING_RAN[code]})
        sys.stderr.write(NOTHING_RAN[code] + "\n")
    else:
        events += [{"type": "status", "time": now, "text": CLOSING[code]},
                   {"type": "finished", "time": now, "operation": operation, "index": 0,
                    "success": code in (0, 3010), "exit_code": code}]
    # Line ends as a Windows console program's text output has them.
    sys.stdout.buffer.write(b"".join(json.dumps(event).encode() + b"\r\n" for event in events))
    folder = sys.argv[0].rpartition("\\")[0]
    with open(folder + "\\norvex_install.log", "a", encoding="utf-8") as log:
        for event in events:
            if event["type"] == "log":
                log.write("%s - %s - %s\n" % (now, event["level"], event["text"]))
    if os.environ.get("DESKFORGE_STANDIN_EXIT_FILE"):
        with open(os.environ["DESKFORGE_STANDIN_EXIT_FILE"], "w", encoding="utf-8") as out:
            out.write(str(code))
    return code


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# A stdio MCP server with scripted misbehaviour: "wait" is never answered, "die" ends the process
# mid-call, "leave" is answered and then the process reads nothing more and ends a second later.
# Every message it receives is appended to the file named by its first argument; its
# process id is written to that name with ".pid" added.
import json
import os
import sys
import time

with open(sys.argv[1] + ".pid", "w") as pid:
    pid.write(str(os.getpid()))
log = open(sys.argv[1], "a", buffering=1)
tool = {"name": "wait", "inputSchema": {"type": "object"}}
die = {"name": "die", "inputSchema": {"type": "object"}}
leave = {"name": "leave", "inputSchema": {"type": "object"}}
for line in sys.stdin:
    message = json.loads(line)
    log.write(line)
    method = message.get("method")
    if "id" not in message:
        continue
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "s", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [tool, die, leave]}
    elif method == "tools/call" and message["params"]["name"] == "die":
        sys.exit(3)
    elif method == "tools/call" and message["params"]["name"] == "leave":
        result = {"content": []}
    elif method == "tools/call":
        continue
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
    if method == "tools/call" and message["params"]["name"] == "leave":
        time.sleep(1)
        sys.exit(0)

"""Checks of the fault rules and task behaviours that the control channel sets, made when a rule is
set: a rule that would fail later (a regular expression that does not compile, a count that is no
number, a misspelt member) is refused at once with a message that names the member, instead of
breaking every request it matches. Formats: listeners.py (faults) and copy_tasks.py (task
behaviours).
"""

import re


class RuleError(Exception):
    pass


FAULT_ACTIONS = ("stall", "drop", "delay", "reply", "expire", "set_cookie", "patch_data",
                 "lose_reply")

# Members that choose the requests a fault rule acts on, with their checks.
MATCH_MEMBERS = ("appliance", "address", "method", "login", "path_contains", "path_regex", "count", "skip")

# Members each action reads besides the match members.
ACTION_MEMBERS = {
    "stall": ("seconds",),
    "drop": (),
    "delay": ("seconds",),
    "reply": ("status", "body", "json", "code", "description", "data", "headers"),
    "expire": (),
    "set_cookie": ("values",),
    "patch_data": ("data", "delete_data", "omit_keys", "code", "description", "status"),
    "lose_reply": (),
}

TASK_MEMBERS = ("appliance", "path_contains", "count", "mode", "sequence", "done_after_queries",
                "throttle", "chunk", "queued", "fail_midway")
TASK_MODES = ("copy", "fail", "stuck")


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _need(ok, message):
    if not ok:
        raise RuleError(message)


def _strings(value):
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def _check_match(rule, appliance_names):
    if "appliance" in rule:
        _need(rule["appliance"] in appliance_names,
              "appliance: no appliance is named %r" % (rule["appliance"],))
    for key in ("address", "method", "path_contains"):
        if key in rule:
            _need(isinstance(rule[key], str), "%s must be a string" % key)
    if "login" in rule:
        _need(isinstance(rule["login"], bool), "login must be true or false")
    if "path_regex" in rule:
        _need(isinstance(rule["path_regex"], str), "path_regex must be a string")
        try:
            re.compile(rule["path_regex"])
        except re.error as e:
            raise RuleError("path_regex %r does not compile: %s" % (rule["path_regex"], e))
    if "count" in rule:
        _need(_is_int(rule["count"]) and rule["count"] >= 1,
              "count must be a whole number of at least 1")
    if "skip" in rule:
        _need(_is_int(rule["skip"]) and rule["skip"] >= 0,
              "skip must be a whole number of at least 0")


def check_fault(rule, appliance_names):
    """Raises RuleError unless rule is a complete, well-formed fault rule."""
    action = rule.get("action")
    _need(action in FAULT_ACTIONS, "unknown fault action %r (known: %s)"
          % (action, ", ".join(FAULT_ACTIONS)))
    allowed = set(MATCH_MEMBERS) | set(ACTION_MEMBERS[action]) | {"action"}
    unknown = sorted(set(rule) - allowed)
    _need(not unknown, "member %s does not apply to the action %s" % (", ".join(unknown), action))
    _check_match(rule, appliance_names)
    if "seconds" in rule:
        _need(_is_number(rule["seconds"]) and rule["seconds"] >= 0,
              "seconds must be a number of at least 0")
    if "status" in rule:
        _need(_is_int(rule["status"]) and 100 <= rule["status"] <= 599,
              "status must be an HTTP status from 100 to 599")
    # An envelope's code and description are numbers and text as the appliance sends them; a
    # number of another form (a fraction) tests the reader's tolerance.
    if "code" in rule:
        _need(_is_number(rule["code"]), "code must be a number")
    if "body" in rule:
        _need(isinstance(rule["body"], str), "body must be a string")
    if "description" in rule:
        _need(isinstance(rule["description"], str) or _is_number(rule["description"]),
              "description must be a string or a number")
    if action == "reply":
        _need(not ("body" in rule and "json" in rule), "give body or json, not both")
    if "headers" in rule:
        _need(isinstance(rule["headers"], list) and
              all(isinstance(h, list) and len(h) == 2 and _strings(h) for h in rule["headers"]),
              "headers must be a list of [name, value] string pairs")
    if "values" in rule:
        _need(_strings(rule["values"]), "values must be a list of strings")
    if "omit_keys" in rule:
        _need(_strings(rule["omit_keys"]), "omit_keys must be a list of strings")
    if "delete_data" in rule:
        _need(isinstance(rule["delete_data"], bool), "delete_data must be true or false")


def check_task_behaviour(rule, appliance_names):
    """Raises RuleError unless rule is a well-formed task behaviour."""
    unknown = sorted(set(rule) - set(TASK_MEMBERS))
    _need(not unknown, "unknown task behaviour member %s (known: %s)"
          % (", ".join(unknown), ", ".join(TASK_MEMBERS)))
    _check_match(rule, appliance_names)
    if "mode" in rule:
        _need(rule["mode"] in TASK_MODES, "mode must be one of %s" % ", ".join(TASK_MODES))
    if "sequence" in rule:
        _need(isinstance(rule["sequence"], list) and all(_is_int(v) for v in rule["sequence"]),
              "sequence must be a list of whole numbers")
    if "done_after_queries" in rule:
        _need(_is_int(rule["done_after_queries"]) and rule["done_after_queries"] >= 0,
              "done_after_queries must be a whole number of at least 0")
    if "throttle" in rule:
        _need(_is_number(rule["throttle"]) and rule["throttle"] > 0,
              "throttle must be a number of bytes per second above 0")
    if "fail_midway" in rule:
        _need(_is_int(rule["fail_midway"]) and rule["fail_midway"] >= 1,
              "fail_midway must be a whole number of bytes of at least 1")
    if "queued" in rule:
        _need(rule["queued"] is True or (_is_number(rule["queued"]) and rule["queued"] >= 0),
              "queued must be true or a number of seconds of at least 0")
    if "chunk" in rule:
        _need("throttle" in rule, "chunk applies to a throttled copy only")
        _need(_is_int(rule["chunk"]) and rule["chunk"] >= 1, "chunk must be a whole number of at least 1")

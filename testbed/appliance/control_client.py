"""Requests to the control channel of a running appliance simulator (control.py lists them).

One client for simctl and for the test programs that drive the simulator from their own process
(the fault sweep asks for the simulator's state between the steps of every case: a Python
interpreter started per request cost it more than the request).
"""

import urllib.error
import urllib.request


class ControlError(Exception):
    """The simulator refused the request (`refused`: its reply in `text`), or could not be reached."""

    def __init__(self, refused, text):
        super().__init__(text)
        self.refused = refused
        self.text = text


def request(control, method, path, data=None, timeout=30):
    """Sends METHOD PATH with the body `data` (bytes or None) to the control URL; returns the
    reply's text. Raises ControlError."""
    url = control + path
    req = urllib.request.Request(url, data=data, method=method.upper())
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # the simulator is local
    try:
        with opener.open(req, timeout=timeout) as reply:
            return reply.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        raise ControlError(True, e.read().decode("utf-8", "replace")) from None
    except OSError as e:
        raise ControlError(False, "%s: %s" % (url, e)) from None

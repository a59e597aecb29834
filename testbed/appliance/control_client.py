"""Requests to the control channel of a running appliance simulator (control.py lists them).

One client for simctl, the fault sweep and the test bed's tests, which drive the simulator from
their own process (the sweep asks for the simulator's state between the steps of every case: a
Python interpreter started per request cost it more than the request).
"""

import http.client
import time
import urllib.error
import urllib.request


class ControlError(Exception):
    """A control request that brought no reply: `status` is the HTTP status of a refusal (its body
    in `text`), or None when the simulator could not be reached or its reply was not one (why in
    `text`). str() names the request as well."""

    def __init__(self, request, status, text):
        super().__init__("%s: %s" % (request, text))
        self.status = status
        self.text = text


def request(control, method, path, data=None, timeout=30):
    """Sends METHOD PATH with the body `data` (bytes or None) to the control URL (no proxy: the
    simulator is local) and returns the reply's text; the whole reply within `timeout` seconds.
    Raises ControlError."""
    method = method.upper()
    url = control + path
    what = "%s %s" % (method, url)
    deadline = time.monotonic() + timeout
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(urllib.request.Request(url, data=data, method=method), timeout=timeout) as reply:
            return _body(reply, deadline).decode("utf-8")
    except urllib.error.HTTPError as e:
        with e:
            try:
                refusal = _body(e, deadline).decode("utf-8", "replace")
            except (OSError, http.client.HTTPException, TimeoutError) as why:
                raise ControlError(what, None, "refused (%d) with a reply cut short: %s" % (e.code, why)) from None
        raise ControlError(what, e.code, refusal) from None
    except (OSError, http.client.HTTPException, ValueError) as why:  # ValueError: not UTF-8
        raise ControlError(what, None, str(why) or type(why).__name__) from None


def _body(reply, deadline):
    """The reply's body, read piece by piece so that a simulator sending a byte now and then cannot
    keep the request beyond its deadline."""
    pieces = []
    while True:
        if time.monotonic() > deadline:
            raise TimeoutError("no whole reply within the time limit")
        piece = reply.read1(65536)
        if not piece:
            return b"".join(pieces)
        pieces.append(piece)

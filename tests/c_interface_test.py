# SPDX-License-Identifier: MIT
"""The C interface as another language drives it, through Python's ctypes: statuses, buffers, the
list's callback, the change feed, the thread's own last error, and a store error that leaves the
process running. The argument is the built library; each run has a store of its own."""
import ctypes
import os
import subprocess
import sys
import tempfile
import threading
import unittest

LIBRARY = sys.argv.pop(1)

OK, NOT_FOUND, TOO_SMALL, STORE_ERROR = 0, 1, 2, 3
CONDITION_FAILED, BAD_ARGUMENT = 7, 8

LIST_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char),
                                 ctypes.c_size_t)
CHANGE_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int,
                                   ctypes.c_int, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t,
                                   ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)


def load():
    vimo = ctypes.CDLL(LIBRARY)
    size = ctypes.c_size_t
    bytes_in = [ctypes.c_char_p, size]
    for name, arguments in {
            "vimo_get": bytes_in + [ctypes.c_char_p, size, ctypes.POINTER(size)],
            "vimo_set": bytes_in + bytes_in,
            "vimo_remove": bytes_in,
            "vimo_compare_and_set": bytes_in + bytes_in + [ctypes.c_int] + bytes_in,
            "vimo_list": bytes_in + [LIST_CALLBACK, ctypes.c_void_p],
            "vimo_feed_end": [ctypes.POINTER(ctypes.c_uint64)],
            "vimo_changes_after": [ctypes.c_uint64, size, ctypes.c_uint32, CHANGE_CALLBACK,
                                   ctypes.c_void_p],
    }.items():
        function = getattr(vimo, name)
        function.argtypes = arguments
        function.restype = ctypes.c_int
    vimo.vimo_last_error.argtypes = []
    vimo.vimo_last_error.restype = ctypes.c_char_p
    return vimo


class CInterface(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        os.environ["VIMO_STORE"] = os.path.join(cls.folder.name, "attributes.db")
        os.environ["VIMO_KEY_FILE"] = os.path.join(cls.folder.name, "secret.key")
        cls.vimo = load()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def get(self, path, capacity=64):
        buffer = ctypes.create_string_buffer(capacity)
        size = ctypes.c_size_t(12345)
        status = self.vimo.vimo_get(path, len(path), buffer, capacity, ctypes.byref(size))
        return status, buffer.raw[:size.value] if status == OK else size.value

    def test_values_round_trip_as_bytes(self):
        path, value = b"py\0zero", b"\0v\xffalue\0"
        self.assertEqual(self.vimo.vimo_set(path, len(path), value, len(value)), OK)
        self.assertEqual(self.get(path), (OK, value))
        self.assertEqual(self.get(b"py\0zer"), (NOT_FOUND, 0))
        self.assertIn(b"no attribute", self.vimo.vimo_last_error())

    def test_a_short_buffer_gives_the_size_needed(self):
        value = b"x" * 100
        self.assertEqual(self.vimo.vimo_set(b"py/long", 7, value, len(value)), OK)
        self.assertEqual(self.get(b"py/long", capacity=99), (TOO_SMALL, 100))
        self.assertEqual(self.get(b"py/long", capacity=100), (OK, value))

    def test_remove_and_compare_and_set(self):
        cas = self.vimo.vimo_compare_and_set
        self.assertEqual(self.vimo.vimo_remove(b"py/cas", 6), NOT_FOUND)
        self.assertEqual(cas(b"py/cas", 6, None, 0, 1, b"1", 1), OK)
        self.assertEqual(cas(b"py/cas", 6, b"2", 1, 0, b"3", 1), CONDITION_FAILED)
        self.assertEqual(cas(b"py/cas", 6, b"1", 1, 0, b"3", 1), OK)
        self.assertEqual(self.get(b"py/cas"), (OK, b"3"))
        self.assertEqual(self.vimo.vimo_remove(b"py/cas", 6), OK)
        self.assertEqual(self.get(b"py/cas"), (NOT_FOUND, 0))

    def test_a_null_pointer_with_a_size_is_refused(self):
        self.assertEqual(self.vimo.vimo_set(None, 3, b"v", 1), BAD_ARGUMENT)
        self.assertIn(b"vimo_set: a NULL pointer", self.vimo.vimo_last_error())
        self.assertEqual(self.vimo.vimo_get(b"py/x", 4, None, 1, None), BAD_ARGUMENT)

    def test_list_calls_back_for_each_path_until_told_to_stop(self):
        for path in (b"py/list/b", b"py/list/a\0z", b"py/listing"):
            self.assertEqual(self.vimo.vimo_set(path, len(path), b"v", 1), OK)
        seen = []

        def collect(stop_after):
            def callback(_user, path, size):
                seen.append(ctypes.string_at(path, size))
                return 1 if len(seen) == stop_after else 0
            return LIST_CALLBACK(callback)

        every = collect(0)
        self.assertEqual(self.vimo.vimo_list(b"py/list/", 8, every, None), OK)
        self.assertEqual(seen, [b"py/list/a\0z", b"py/list/b"])
        seen.clear()
        first = collect(1)
        self.assertEqual(self.vimo.vimo_list(b"py/list/", 8, first, None), OK)
        self.assertEqual(seen, [b"py/list/a\0z"])

    def test_the_feed_gives_the_changes_after_a_position(self):
        end = ctypes.c_uint64()
        self.assertEqual(self.vimo.vimo_feed_end(ctypes.byref(end)), OK)
        # The feed keeps the newest change of each path.
        self.assertEqual(self.vimo.vimo_set(b"py/feed/a", 9, b"one", 3), OK)
        self.assertEqual(self.vimo.vimo_set(b"py/feed/b", 9, b"t\0o", 3), OK)
        self.assertEqual(self.vimo.vimo_remove(b"py/feed/a", 9), OK)
        changes = []

        def record(_user, position, kind, removed, path, path_size, value, value_size):
            changes.append((kind, removed, ctypes.string_at(path, path_size),
                            ctypes.string_at(value, value_size)))
            self.assertGreater(position, end.value)
            return 0

        callback = CHANGE_CALLBACK(record)
        self.assertEqual(self.vimo.vimo_changes_after(end.value, 10, 1000, callback, None), OK)
        self.assertEqual(changes, [(0, 0, b"py/feed/b", b"t\0o"), (0, 1, b"py/feed/a", b"")])

    def test_the_last_error_is_the_threads_own(self):
        self.assertEqual(self.vimo.vimo_set(None, 1, None, 0), BAD_ARGUMENT)
        other = []

        def fail_on_another_thread():
            other.append(self.get(b"py/none")[0])
            other.append(self.vimo.vimo_last_error())

        thread = threading.Thread(target=fail_on_another_thread)
        thread.start()
        thread.join()
        self.assertEqual(other[0], NOT_FOUND)
        self.assertIn(b"no attribute", other[1])
        self.assertIn(b"vimo_set: a NULL pointer", self.vimo.vimo_last_error())

    def test_a_store_error_leaves_the_process_running(self):
        # A process of its own, since the store is chosen once per process.
        script = (
            "import ctypes, sys\n"
            "vimo = ctypes.CDLL(sys.argv[1])\n"
            "vimo.vimo_last_error.restype = ctypes.c_char_p\n"
            "statuses = [vimo.vimo_set(b'p', ctypes.c_size_t(1), b'v', ctypes.c_size_t(1))\n"
            "            for _ in range(2)]\n"
            "print(statuses, vimo.vimo_last_error().decode())\n")
        environment = dict(os.environ, VIMO_STORE="http://nowhere/")
        child = subprocess.run([sys.executable, "-c", script, LIBRARY], env=environment,
                               capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertIn(f"[{STORE_ERROR}, {STORE_ERROR}]", child.stdout)
        self.assertIn("looks like a URL", child.stdout)


if __name__ == "__main__":
    unittest.main()

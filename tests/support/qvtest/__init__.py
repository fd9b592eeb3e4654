"""Helpers for process-level tests of the Quorvane cache programs: the daemon harness (daemon),
the management API stand-in over HTTPS (standin), a content store over plain HTTP
(content_store) and the test certificates (certs)."""

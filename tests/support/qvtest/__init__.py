"""Helpers for process-level tests of the Quorvane cache programs: the daemon harness and the
test runner (daemon), its clients: control socket, HTTP, device floods (clients), the outside
world of one daemon (world), the management API stand-in over HTTPS (standin), a content
store over plain HTTP (content_store) and the test certificates (certs)."""

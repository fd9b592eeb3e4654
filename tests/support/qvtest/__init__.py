"""Test stand-ins for the outside world of the content cache: the management API over HTTPS
(standin), a content store over plain HTTP (content_store) and the test certificates (certs)."""

"""Helpers for process-level tests of the Quorvane cache programs."""

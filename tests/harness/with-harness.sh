#!/usr/bin/env bash
# Placeholder until the harness lands: runs the command without any harness piece.
exec "$@"

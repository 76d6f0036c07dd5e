#!/usr/bin/env bash
# The Windows build of the command line, run under Wine as if it were the
# Linux one: for running the command line's tests against it.
exec wine "$USERS_ADMIN_CLI_EXE" "$@"

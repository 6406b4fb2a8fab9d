#!/bin/sh
# SPDX-License-Identifier: MIT
# Doxygen input filter: the headers state their contracts in plain C
# comments; this turns them into documentation comments. The file's first
# comment documents the file, a comment on its own lines documents what
# follows it, and a comment after a declaration documents that declaration;
# a # before a word in a comment is text, not a link.
exec sed -E \
  -e '0,/^\/\*/ s#^/\*( |$)#/** @file\n *#' \
  -e 's#^/\*( |$)#/**\1#' \
  -e '/^#(if|endif|else|elif|include)/! s#^([^/ *].*[^ ])[ ]+/\* #\1 /**< #' \
  -e '/^( \*|\/\*)/ s#(^|[ (])\#([a-z])#\1\\\#\2#g' "$@"

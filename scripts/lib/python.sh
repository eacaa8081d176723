# find_python313: prints the prefix of the pyenv-provided CPython 3.13.
find_python313() {
  local prefix=""
  if command -v pyenv >/dev/null 2>&1; then
    prefix=$(pyenv prefix 3.13.0 2>/dev/null || true)
  fi
  if [ -z "$prefix" ]; then
    for d in "$HOME"/.pyenv/versions/3.13*; do
      [ -x "$d/bin/python3.13" ] && prefix=$d && break
    done
  fi
  if [ -z "$prefix" ] || [ ! -x "$prefix/bin/python3.13" ]; then
    echo "Python 3.13 not found: install it with pyenv (pyenv install 3.13.0)" >&2
    return 1
  fi
  printf '%s\n' "$prefix"
}

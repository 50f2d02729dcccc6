# bash completion for tollvane-cli: the options before the subcommand, the subcommands, and
# each subcommand's options and argument values. A new option is one more word in its
# subcommand's list (tests/e2e/test_completions.py compares the lists with `--help`).

_tollvane_cli() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  local subcommands="status positions orders accounts probe-history buy sell cancel close search instrument quotes history locate login logout session doctor watch help"
  local global_options="-c --config --account --json -q --quiet --no-session -h --help -V --version"
  local trade_options="--limit --stop --tif --dry-run --yes --wait -h --help"

  # The subcommand: the first word that is neither an option nor an option's value.
  local i word subcommand="" subcommand_at=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -c | --config | --account) ((i++)) ;;
      -*) ;;
      *)
        subcommand=$word
        subcommand_at=$i
        break
        ;;
    esac
  done

  # Values of the options that take one.
  case $prev in
    -c | --config)
      # The configuration file: any file name.
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --tif)
      mapfile -t COMPREPLY < <(compgen -W "DAY GTC IOC FOK" -- "$cur")
      return
      ;;
    --account | --limit | --stop | --wait | --symbol | --qty | --count | --seconds | --from | --to | --user)
      # An account id, a price, a number of seconds, a symbol, a date or a name: nothing to offer.
      COMPREPLY=()
      return
      ;;
  esac

  if [ -z "$subcommand" ]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$global_options" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
    fi
    return
  fi

  local options="-h --help" words=""
  case $subcommand in
    orders) options="--ids --all -h --help" ;;
    buy | sell) options=$trade_options ;;
    cancel) options="--all --symbol --dry-run --yes --wait -h --help" ;;
    close) options="--all --qty --half --limit --dry-run --yes --wait -h --help" ;;
    quotes) options="--count --seconds -h --help" ;;
    history) options="--from --to -h --help" ;;
    login) options="--user --password-stdin -h --help" ;;
    locate)
      # locate ACTION: the action, then its own arguments (free text).
      if ((COMP_CWORD == subcommand_at + 1)); then
        words="request accept decline list"
      fi
      ;;
    session)
      # session ACTION; start takes --foreground.
      if ((COMP_CWORD == subcommand_at + 1)); then
        words="start stop status"
      fi
      options="--foreground -h --help"
      ;;
    help)
      if ((COMP_CWORD == subcommand_at + 1)); then
        words=${subcommands% help}
      fi
      options=""
      ;;
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [ -n "$words" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  else
    COMPREPLY=()
  fi
}
complete -F _tollvane_cli tollvane-cli

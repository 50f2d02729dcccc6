# bash completion for tollvane-cli. A new subcommand or option is one more word in the lists.

_tollvane_cli() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  local subcommands="status positions orders accounts probe-history buy sell cancel close search instrument quotes history locate login logout doctor watch help"
  local options="-c --config --account --json -h --help -V --version"

  case $prev in
    -c | --config)
      # The configuration file: any file name.
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac

  # After the subcommand only `help` takes a word: the subcommand whose help to print.
  local i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -c | --config | --account) ((i++)) ;;
      help)
        mapfile -t COMPREPLY < <(compgen -W "${subcommands% help}" -- "$cur")
        return
        ;;
      -*) ;;
      *) return ;;
    esac
  done

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
  fi
}
complete -F _tollvane_cli tollvane-cli

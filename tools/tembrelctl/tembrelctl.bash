# Bash completion for tembrelctl: commands, their options, the global options.
_tembrelctl() {
  local cur prev command word i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="info status get set watch ids start stop sizing hold list stats safety arm clear"
  local globals="--bus --gateway -g --allocation -a --timeout -t --json --help -h"

  case $prev in
    --bus) COMPREPLY=($(compgen -W "session system" -- "$cur")); return ;;
    -g|--gateway|-a|--allocation|-t|--timeout|--period|-n|--count|--idle-timeout|--watch|--lease) return ;;
  esac

  command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --bus|-g|--gateway|-a|--allocation|-t|--timeout|--period|-n|--count|--idle-timeout|--watch|--lease) ((i++)) ;;
      -*) ;;
      *) command=$word; break ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$globals" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  local options=
  case $command in
    get) options="--numeric" ;;
    watch) options="--period --count -n --idle-timeout" ;;
    ids) options="--abnormal" ;;
    start|stop|sizing) options="--force" ;;
    stats) options="--watch --count -n" ;;
    arm) options="--lease --latch --exclusive" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options $globals" -- "$cur"))
  fi
}
complete -F _tembrelctl tembrelctl

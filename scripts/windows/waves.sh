# The library groups in waves (sourced by scripts/windows/libraries.sh, not run):
#   build_waves GROUP...   runs group_phase GROUP for each, a group once the groups in its
#                          NAME_needs are built; group_cached GROUP says whether it is
#                          built already
# The groups to build whose needs are built go together, each in a shell of its own, as the
# serial steps of one (configure scripts, meson's checks) leave cores to the others. Together
# they share $jobs: each gets its part, and a wave of more groups than jobs goes one at a time.
build_waves() {
  local built=" " left=("$@") wave rest g n needs_var ready pids p failed i share
  while [ ${#left[@]} -gt 0 ]; do
    wave=() rest=()
    for g in "${left[@]}"; do
      needs_var=${g}_needs ready=1
      for n in ${!needs_var}; do [[ $built == *" $n "* ]] || ready=0; done
      if [ "$ready" = 0 ]; then
        rest+=("$g")
      elif group_cached "$g"; then
        group_phase "$g"
        built+="$g "
      else
        wave+=("$g")
      fi
    done
    [ ${#wave[@]} -gt 0 ] || [ ${#rest[@]} -lt ${#left[@]} ] ||
      { echo "test-windows: the library groups' needs form a loop: ${left[*]}" >&2; exit 1; }
    if [ ${#wave[@]} -le 1 ] || [ "$jobs" -lt ${#wave[@]} ]; then
      for g in "${wave[@]}"; do group_phase "$g"; done
    else
      # One phase for the wave, whose CPU is that of its groups; each group's own phase is
      # shown beside it.
      phase "Windows libraries: ${wave[*]} side by side"
      pids=()
      for i in "${!wave[@]}"; do
        share=$((jobs / ${#wave[@]} + (i < jobs % ${#wave[@]} ? 1 : 0)))
        (jobs=$share phase_name= phase_beside=1 phase_now=$TANDRIL_PHASE_LOG.now.$BASHPID
          group_phase "${wave[i]}"
          phase_end) &
        pids+=($!)
      done
      failed=0
      for p in "${pids[@]}"; do wait "$p" || failed=1; done
      [ "$failed" = 0 ] || { echo "test-windows: a group of the Windows libraries failed to build" >&2; exit 1; }
    fi
    for g in "${wave[@]}"; do built+="$g "; done
    left=(${rest[@]+"${rest[@]}"})
  done
}

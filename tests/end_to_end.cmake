# The program against a real Icecast server, real listeners and a real terminal.
#
# torvane_e2e_cases(<file.py> <case>...) registers one ctest test per case,
# named <file stem>.<case>, run as `python3 <file.py> <case>` with the
# program's path in TORVANE_BIN. Cases run side by side under ctest -j;
# exit status 77 marks a case skipped.
function(torvane_e2e_cases file)
  get_filename_component(stem ${file} NAME_WE)
  foreach(case IN LISTS ARGN)
    add_test(NAME ${stem}.${case}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${case})
    set_tests_properties(${stem}.${case} PROPERTIES
      ENVIRONMENT "TORVANE_BIN=${TORVANE_BIN};PYTHONDONTWRITEBYTECODE=1"
      SKIP_RETURN_CODE 77
      TIMEOUT 180)
  endforeach()
endfunction()

torvane_e2e_cases(icecast_stream.py
  listed_in_status
  listener_hears_playlist_unchanged
  icecast_restart_mid_stream
  wrong_password
  late_listener_keeps_pace)

torvane_e2e_cases(icecast_http.py
  listed_with_every_identity_field
  vbr_first_track_announces_its_average
  legacy_login_announces_true_bitrate_and_identity
  no_web_site_unless_given
  listener_hears_files_unchanged
  wrong_password
  second_source_on_the_same_mount_is_refused
  two_mounts_at_once
  mount_with_its_own_user
  password_and_authorization_stay_secret
  icecast_restart_mid_stream)

torvane_e2e_cases(ogg_stream.py
  vorbis_tracks_decode_to_their_durations
  opus_tracks_decode_to_their_durations
  flac_tracks_decode_to_their_durations
  flac_tracks_of_one_format_go_on_in_one_logical_stream
  one_file_loop_plays_twice_as_a_valid_chain
  damaged_page_is_not_sent
  mixed_playlist_sends_the_stream_format_alone
  links_of_another_codec_or_cut_short_end_in_the_stream
  skip_mid_track_starts_the_next_link
  skip_mid_flac_track_goes_on_in_the_same_stream)

torvane_e2e_cases(pacing_realtime.py
  every_byte_in_order_at_the_pace_it_plays
  blocks_keep_pace_with_the_clock
  key_n_ends_the_track_at_once
  key_n_cuts_the_wait_of_a_long_block
  terminal_restored_after_sigterm
  kicked_out_mid_track_logs_in_again_after_the_track
  failed_reconnection_fails_the_next_track_and_ends_245
  first_login_failing_ends_246
  loop_streams_one_track_again_on_the_same_connection)

torvane_e2e_cases(demo_script.py
  streams_and_cleans_up
  ctrl_c_stops_both_and_restores_terminal
  kill_stops_both
  port_taken)

torvane_e2e_cases(tls_stream.py
  untrusted_certificates_fail_before_any_byte
  wrong_kind_of_server_fails_clearly
  icecast_ports_of_the_other_kind_named_at_once
  icecast_over_tls_listed_and_heard_unchanged
  icecast_over_tls_restarted_mid_stream
  both_logins_to_icecast_on_ipv6)

torvane_e2e_cases(service.py
  m3u_playlist_plays_its_entries_in_order
  playlist_that_gives_nothing_ends_254
  sigusr1_skips_to_the_next_track_within_a_block
  sigusr1_cuts_the_wait_of_a_long_block
  sigterm_ends_the_wait_of_a_long_block
  sighup_reloads_the_playlist_after_the_track
  broken_reload_keeps_the_old_list
  ignored_sighup_stays_ignored
  sighup_on_a_terminal_ends_with_the_terminal_restored
  reload_option_reads_a_changed_playlist_once
  password_file
  signals_while_starting_again_do_not_end_it
  systemd_unit_verifies_and_its_command_streams)

torvane_e2e_cases(titles.py
  legacy_login_admin_cgi
  legacy_login_compat_mount
  http_login
  http_login_to_an_escaped_mount
  title_back_after_icecast_restart
  metadata_server_answers_after_10_s
  metadata_server_never_answers
  titles_shown_and_sent_or_turned_off
  worker_runs_at_normal_priority
  threads_beside_the_main_block_its_signals)

torvane_e2e_cases(systemd_units.py
  units_verify_and_score_at_most_2
  template_command_for_an_instance
  template_runs_a_station_from_its_config
  plain_unit_example_environment_copied_as_shown
  notify_ready_status_and_watchdog
  watchdog_starves_while_a_send_stalls
  watchdog_fed_and_ready_while_a_next_command_has_nothing
  watchdog_pid_as_systemd_sets_it
  no_notify_socket_no_notes_and_abstract_names
  metrics_file_after_login_kick_and_skip
  metrics_file_is_replaced_whole_and_labelled_in_utf8
  metrics_file_goes_when_a_signal_ends_the_station
  metrics_file_that_cannot_be_written
  runs_under_the_units_seccomp_filter_and_read_only_paths
  converts_under_the_units_seccomp_filter_and_read_only_paths)

torvane_e2e_cases(package.py
  cmake_install_and_uninstall
  package_installs_runs_and_removes_cleanly)

torvane_e2e_cases(m4a_stream.py
  m4a_heard_as_adts_and_decoded_whole
  m4a_between_adts_files_in_one_aac_stream
  m4a_titles_reach_the_status_page
  hostile_m4a_files_end_in_a_line
  quicktime_layout_plays_and_damaged_durations_keep_the_pace)

torvane_e2e_cases(mixed_library.py
  mp3_stream_of_a_mixed_library_is_one_shape_and_cached
  aac_and_opus_streams_from_mp3_and_flac
  other_rates_are_skipped_without_convert
  conversion_faults_never_stall_the_stream
  skip_during_a_conversion_kills_ffmpeg_and_leaves_nothing)

torvane_e2e_cases(command_line.py
  help_matches_readme_and_man_page
  example_config_names_every_option
  one_version_everywhere
  command_lines_end_with_their_status
  password_leaves_the_command_line
  password_leaves_the_command_line_where_it_cannot_start_again)

torvane_e2e_cases(programme.py
  title_format_lays_out_the_tags_fields
  extinf_title_for_files_without_tags
  sigusr2_sends_the_current_title_again
  state_file_resumes_after_kill_9
  state_file_keeps_the_shuffled_order
  state_file_keeps_the_position_within_the_track)

torvane_e2e_cases(formats.py
  adts_over_http_is_listed_and_decodes_whole
  adts_over_the_legacy_login_is_listed_and_decodes_whole
  mp3_over_http_goes_without_its_tags
  joined_mp3s_go_out_as_their_audio_alone
  mixed_playlist_sends_only_mp3
  mixed_playlist_sends_only_aac)

torvane_e2e_cases(next_command.py
  lines_name_the_tracks_in_turn
  title_line_is_shown_and_sent
  relative_file_name_is_the_programs_folder
  empty_line_is_nothing_to_play_now
  status_1_is_nothing_to_play_now
  longer_than_the_timeout_is_killed_and_nothing
  files_that_send_nothing_are_waited_out
  huge_output_is_cut_and_the_answer_kept
  stderr_lines_are_printed_prefixed
  missing_or_not_executable_ends_255
  slow_program_leaves_no_gap
  long_wait_closes_cleanly_then_logs_in_again
  standard_input_is_null_and_a_stopped_runs_children_go
  nothing_a_track_then_nothing_again_waits_short_again
  pace_after_a_held_wait_starts_afresh
  held_silence_stays_inside_a_servers_time_out
  example_script_puts_a_jingle_every_third_track
  example_script_keeps_its_counter_in_the_state_directory)

torvane_e2e_cases(loudness.py
  mp3_tracks_are_brought_to_the_target
  without_loudness_the_spread_stays
  opus_tracks_are_brought_to_the_target_exactly
  formats_without_a_gain_field_go_out_as_they_are
  untagged_tracks_are_measured_once_and_brought_to_the_target
  vorbis_tracks_take_their_gain_in_a_conversion)

torvane_e2e_cases(browser_listen.py
  mp3_plays_on_across_track_changes
  aac_plays_on_across_track_changes
  m4a_plays_on_across_track_changes
  vorbis_plays_on_across_track_changes
  opus_plays_on_across_track_changes
  flac_plays_on_across_track_changes
  mp3_rate_change_stops_chromium_on_the_legacy_login)

torvane_e2e_cases(controls.py
  status_while_playing
  three_requests_play_in_order_then_the_playlist
  title_by_hand_until_the_next_track
  hostile_clients_hold_up_nothing
  hostile_clients_under_the_sanitizers)
torvane_e2e_cases(controls.py
  fallback_keeps_a_listener_through_a_silent_next_command
  fallback_when_no_entry_of_the_playlist_plays
  fallback_that_cannot_be_used_is_refused_at_start)
torvane_e2e_cases(controls.py
  history_after_a_skip_an_outage_and_kill_9
  history_on_a_full_disk_gives_one_line_and_streams_on
  on_track_runs_with_the_title_fields_in_a_clean_environment)

torvane_e2e_cases(mistakes_named.py
  legacy_login_on_the_http_port
  slash_forgotten_before_the_mount
  letter_after_the_legacy_port
  letter_after_the_port_with_options
  http_login_on_the_legacy_port
  scheme_not_known
  mount_with_its_own_user
  shell_pattern_of_files
  icecast_url_as_ffmpeg_writes_it)

torvane_e2e_cases(playlist_lines.py
  plain_list_as_people_write_it
  m3u_file_uris_play
  one_track_skip_line_and_names_outside_utf8
  each_pass_shuffled_anew
  check_looks_at_every_entry_and_connects_to_nothing)

torvane_e2e_cases(install_deps.py
  waits_for_apts_lock)

torvane_e2e_cases(hardened_build.py
  program_is_hardened
  plain_station_maps_no_openssl_and_tls_loads_it
  tls_without_openssl_says_so_and_plain_streams)

torvane_e2e_cases(outputs.py
  two_servers_hear_one_station
  server_restarted_rejoins_where_the_stream_is
  refusing_output_never_holds_up_the_other
  output_that_gives_up_leaves_the_others
  service_manager_hears_of_each_output
  every_first_login_failing_ends_the_program
  aac_output_from_mp3_files_is_converted_once
  aac_output_plays_on_in_chromium
  ogg_output_rejoins_with_its_headers
  fault_in_a_section_is_refused_with_its_line)

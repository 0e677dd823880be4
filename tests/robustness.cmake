# Hostile playlists, odd files and misbehaving servers.
torvane_e2e_cases(robustness_playlist.py
  missing_file directory empty_file fifo_without_writer character_devices proc_files random_bytes
  text_file truncated_mp3 free_format line_of_5000_characters nul_bytes_and_binary_junk
  more_than_4096_lines)

torvane_e2e_cases(robustness_server.py
  dropped_mid_block reset_by_peer refused_then_accepted refused_at_first_login
  no_reply_to_login garbage_reply closed_after_accepted_reply server_stops_reading)

torvane_e2e_cases(robustness_resources.py
  reconnect_cycle_holds_resources idle_pass_does_not_spin short_track_loop_keeps_pace
  valgrind_run_is_clean sanitizer_build_run_is_clean)

torvane_e2e_cases(robustness_secret.py
  accepted_then_lost refused_by_server no_server demo_keeps_secret no_core_dump_holds_the_password)

torvane_e2e_cases(robustness_output.py
  pipe_and_file_get_event_lines_only terminal_shows_the_status_line ctrl_s_in_key_mode
  ctrl_s_with_output_on_a_stopped_terminal pipe_that_nobody_reads stdout_closed_at_start
  sigpipe_from_head fatal_signals_restore_the_terminal)
torvane_e2e_cases(reading_files.py
  file_cut_while_streaming_ends_at_its_data
  file_grown_while_streaming_is_sent_up_to_its_size_at_open
  free_format_plays_at_its_pace
  file_of_bare_headers_sends_nothing_and_does_not_spin)

torvane_e2e_cases(robustness_pace.py
  outage_then_the_bitrate_from_the_first_block stopped_then_no_burst)

# Outages under a real icecast2, and what a playlist is.
torvane_e2e_cases(outages.py
  outage_of_three_seconds outage_of_ten_seconds server_down_is_tried_every_two_seconds
  password_refused_during_an_outage retries_gives_up
  playlist_that_cannot_play_then_restored)

torvane_e2e_cases(playlist_kinds.py
  mp3_as_the_playlist glob_in_place_of_the_playlist folder_plays_its_audio_in_name_order
  standard_input_read_once plain_list_of_5000_lines m3u_of_5000_entries)

# Music on a network share that stalls and fails (a FUSE file system of the
# test's own), under a real icecast2 with a listener.
torvane_e2e_cases(network_share.py
  stall_within_the_read_ahead_direct_io stall_within_the_read_ahead_cached stall_past_the_read_ahead_direct_io
  next_track_read_before_the_current_one_ends eio_mid_track enoent_mid_track estale_mid_track
  share_gone_then_back
  share_gone_fallback_holds_the_listeners)

# The host's limits: descriptors, memory, a clock that cannot be slept on, a
# server that never answers.
torvane_e2e_cases(host_limits.py
  too_few_descriptors too_little_memory failing_sleep_sends_no_burst server_that_never_answers)

# The program and icecast2 on hosts of their own (network namespaces the
# cases make), with a shaped link between them; and Icecast relays fed by
# one master. Each case is its own ctest test with a time-out that fits it.
torvane_e2e_cases(network_faults.py
  delay_jitter_and_loss
  partition_longer_than_source_timeout
  partition_shorter_than_the_source_timeout
  partition_of_a_minute)
set_tests_properties(network_faults.delay_jitter_and_loss
                     network_faults.partition_longer_than_source_timeout
                     network_faults.partition_shorter_than_the_source_timeout PROPERTIES TIMEOUT 120)
set_tests_properties(network_faults.partition_of_a_minute PROPERTIES TIMEOUT 150)

torvane_e2e_cases(relays.py
  relay_listeners_hear_the_playlist
  master_restart)
set_tests_properties(relays.relay_listeners_hear_the_playlist relays.master_restart PROPERTIES TIMEOUT 120)

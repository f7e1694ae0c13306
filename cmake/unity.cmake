# Unity builds (-DCMAKE_UNITY_BUILD=ON, as scripts/test configures) compile a target's units
# in batches, one compiler run each: the Qt and coroutine code every unit instantiates is
# parsed and optimized once a batch instead of once a unit. A unit listed here by file name
# compiles on its own: its file-local names (an anonymous namespace's, a static function's)
# clash with another unit's in its batch. Add a unit here when a unity build reports a
# redefinition or a conflicting declaration in it. test_main.cpp stands alone so that the
# support library's main is linked only into executables that have no other.
set(VELM_UNITY_SKIP
  crypto_worker.cpp
  crypto_worker_test.cpp
  media_container.cpp
  media_container_test.cpp
  media_file_crypto.cpp
  video_frames.cpp
  video_frames_test.cpp
  video_thumbnail_helper.cpp
  video_thumbnail_helper_test.cpp
  background_download_manager.cpp
  download_completion.cpp
  incoming_media_semaphore.cpp
  media_download_source.cpp
  media_download_state.cpp
  received_media_files.cpp
  received_media_services.cpp
  transfer_facility.cpp
  media_downloads_test.cpp
  media_download_devserver_test.cpp
  app_folders.cpp
  background_upload_manager.cpp
  media_row_insert.cpp
  upload_reconciliation.cpp
  transfer_facility.cpp
  transfer_facility_test.cpp
  transfer_callbacks.cpp
  message_service_media.cpp
  upload_manager_hooks.cpp
  media_send_devserver_test.cpp
  chat_screen_file_send.cpp
  picked_file_send.cpp
  upload_state.cpp
  media_send_reach_test.cpp
  background_upload_manager_test.cpp
  badge_count_rules_test.cpp
  block_service.cpp
  blocked_users_screen.cpp
  clear_filter_test.cpp
  connectivity.cpp
  conversation_membership_test.cpp
  conversation_row_test.cpp
  data_service_devserver_test.cpp
  dev_server.cpp
  draft_service_test.cpp
  friendship_road_devserver_test.cpp
  friendship_rules_test.cpp
  group_avatar_devserver_test.cpp
  hide_note_to_self.cpp
  hostile_client_test.cpp
  hostile_members_test.cpp
  hostile_sockets_test.cpp
  identity_http_test.cpp
  identity_reset_test.cpp
  media_auto_download_prefs.cpp
  membership_sync.cpp
  message_actions_devserver_test.cpp
  message_actions_test.cpp
  message_claims_rules_test.cpp
  message_policies_http_test.cpp
  message_status_http_test.cpp
  message_update_rules_test.cpp
  messaging_road_devserver_test.cpp
  outgoing_bubble_presets.cpp
  p256_test.cpp
  peer_rekey_signal_rules_test.cpp
  reaction_ingest.cpp
  realtime_http_test.cpp
  reconciliation_backend.cpp
  repair_road_devserver_test.cpp
  rest_http_test.cpp
  screen_wake_lock.cpp
  secure_store.cpp
  session_maintenance.cpp
  settings_backend.cpp
  settings_catalog.cpp
  status_reconciliation_test.cpp
  sticker_tables_test.cpp
  supabase_query_service.cpp
  sync_backend.cpp
  test_main.cpp
  token_refresh_calls_test.cpp
  token_refresh_http_test.cpp
  typed_row.cpp
  values_test.cpp
)

if(CMAKE_UNITY_BUILD)
  # A batched unit is an included file, so GCC would warn of every coroutine frame that
  # holds one of its anonymous-namespace types.
  add_compile_options(-Wno-subobject-linkage)
endif()

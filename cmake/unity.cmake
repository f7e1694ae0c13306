# Unity builds (-DCMAKE_UNITY_BUILD=ON, as scripts/test configures) compile a target's units
# in batches, one compiler run each: the Qt and coroutine code every unit instantiates is
# parsed and optimized once a batch instead of once a unit. A unit listed here by file name
# compiles on its own: its file-local names (an anonymous namespace's, a static function's)
# clash with another unit's in its batch. Add a unit here when a unity build reports a
# redefinition or a conflicting declaration in it. test_main.cpp stands alone so that the
# support library's main is linked only into executables that have no other.
set(VELM_UNITY_SKIP
  message_id_form.cpp
  media_download_failure_label.cpp
  media_bubble_rules.cpp
  media_bubble_files.cpp
  media_item_view_model.cpp
  media_resend.cpp
  media_transfer_hooks.cpp
  persistent_image_dimensions_cache.cpp
  saved_media_location.cpp
  media_viewer.cpp
  video_player_controls.cpp
  mpv_player.cpp
  mpv_video_item.cpp
  media_bubble_test.cpp
  media_viewer_test.cpp
  mpv_playback_test.cpp
  test_clip.cpp
  media_shots_test.cpp
  crypto_worker.cpp
  crypto_worker_test.cpp
  media_container.cpp
  media_container_test.cpp
  media_file_crypto.cpp
  video_frames.cpp
  video_frames_test.cpp
  video_thumbnail_helper.cpp
  video_thumbnail_helper_test.cpp
  app_folders.cpp
  background_upload_manager.cpp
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

# Unity builds (-DCMAKE_UNITY_BUILD=ON, as scripts/test configures) compile a target's units
# in batches, one compiler run each: the Qt and coroutine code every unit instantiates is
# parsed and optimized once a batch instead of once a unit (velm_unity_groups in
# cmake/velm.cmake names the batches). A unit listed in VELM_UNITY_SKIP by file name batches
# only with the listed units of its own folder: adding one moves no other folder's batch,
# and its file-local names meet only its folder's. A unit in VELM_UNITY_ALONE compiles on
# its own: add a unit there when a unity build reports a redefinition or a conflicting
# declaration in its batch. test_main.cpp stands alone so that the support library's main
# is linked only into executables that have no other.
set(VELM_UNITY_ALONE
  test_main.cpp
  # A file-local name that a listed unit of the same folder defines too.
  call_adoption.cpp
  connectivity.cpp
  screen_wake_lock.cpp
  secure_store.cpp
  push_messaging.cpp
  reconciliation_backend.cpp
  sync_backend.cpp
  background_upload_manager.cpp
  video_player_controls.cpp
  playback_bars.cpp
  logs_screen.cpp
  unified_calendar_event_test.cpp
  conversation_overlays_view_test.cpp
  token_refresh_http_test.cpp
  # Its calls of the global qHash that table_info.h's qHash of the chat namespace hides.
  typed_row.cpp
  # Its using-directive of chat_screen would reach the units after it in its batch.
  chat_screen_file_send.cpp
)

set(VELM_UNITY_SKIP
  # Units added after the batches were laid out: batched by folder, so no other batch moves.
  one_message_forward.cpp
  link_tracking_info.cpp
  avatar_page_view_test.cpp
  # The calls' platform side, the student screens and the transfer indexes, with their tests:
  # batched by folder, so that their file-local helpers meet only their folder's.
  call_adoption.cpp
  call_audio_route.cpp
  call_audio_session.cpp
  call_platform_side.cpp
  call_platform_side_test.cpp
  call_push_steps.cpp
  call_push_steps_test.cpp
  call_tone_files.cpp
  call_tone_player.cpp
  callkit_avatar.cpp
  callkit_service.cpp
  callkit_service_test.cpp
  enrollment_name_service_test.cpp
  native_call_screen.cpp
  proximity_lock.cpp
  student_list_screen.cpp
  student_note.cpp
  student_note_attachment_service.cpp
  student_note_attachment_service_test.cpp
  student_notes_screen.cpp
  student_notes_service.cpp
  student_notes_test.cpp
  student_providers.cpp
  student_screens_devserver_test.cpp
  student_screens_host.cpp
  student_screens_test.cpp
  tone_player.cpp
  transfer_indexes.cpp
  # The generated camera, its video writer and their tests: batched by folder, so
  # their file-local helpers meet only their folder's.
  generated_camera.cpp
  video_file_writer.cpp
  generated_camera_test.cpp
  camera_capture_screen_test.cpp
  # The school calendar's recurrence, items, screen and their tests: batched by folder, so adding
  # them moves no other folder's batch.
  recurrence_expander.cpp
  recurrence_expander_test.cpp
  unified_calendar_event.cpp
  unified_calendar_event_test.cpp
  school_attachment_names.cpp
  school_attachment_names_test.cpp
  calendar_attachment_service.cpp
  calendar_attachment_service_test.cpp
  calendar_day_view.cpp
  calendar_screen.cpp
  calendar_screen_test.cpp
  school_calendar_devserver_test.cpp
  # The call audio coordinator and its test: batched by folder, so adding them moves no other
  # folder's batch.
  call_audio_coordinator.cpp
  call_audio_coordinator_test.cpp
  # The call model, its signalling, the ICE servers, the records' texts, the engine, its units
  # and their tests: batched by folder, so adding them moves no other folder's batch.
  call.cpp
  call_test.cpp
  call_signal_transport.cpp
  call_signaling_service.cpp
  call_signaling_service_test.cpp
  turn_credentials_service.cpp
  turn_credentials_service_test.cpp
  call_record_text.cpp
  call_record_text_test.cpp
  call_service.cpp
  call_service_test.cpp
  call_state_machine.cpp
  call_signal_handler.cpp
  call_recovery_ladder.cpp
  call_peer_link.cpp
  call_record_writer.cpp
  call_own_profile.cpp
  call_providers.cpp
  call_providers_test.cpp
  gst_call_peer_connection.cpp
  gst_call_peer_connection_test.cpp
  default_peer_connection.cpp
  call_records.cpp
  call_records_test.cpp
  call_engine_media_test.cpp
  # The call screens, the engine's program wiring and their tests: batched by folder, so adding them
  # moves no other folder's batch.
  account_call_backend.cpp
  call_screen_texts.cpp
  active_call_screen.cpp
  call_route.cpp
  active_call_banner.cpp
  call_route_observer.cpp
  call_placement.cpp
  call_button.cpp
  missed_call_badge.cpp
  calls_screen.cpp
  active_call_screen_test.cpp
  call_history_test.cpp
  # The push path and its tests: batched by folder, so adding them moves no other folder's batch.
  push_message.cpp
  call_push_handoff.cpp
  background_session.cpp
  background_services.cpp
  background_prefs.cpp
  placeholder_user.cpp
  background_acks.cpp
  background_notification.cpp
  background_reactions.cpp
  background_media.cpp
  background_ingest.cpp
  wake_signal.cpp
  push_message_handler.cpp
  background_push_context.cpp
  background_ingest_test.cpp
  push_message_handler_test.cpp
  push_token_registration.cpp
  push_messaging.cpp
  # Sending media from the composer: the send compressions, the camera and its devices, the
  # picks' previews and their test: batched by folder, so adding them moves no other folder's batch.
  capture_devices.cpp
  live_camera.cpp
  camera_capture_screen.cpp
  chat_screen_attachment_picks.cpp
  camera_captured_image_normalize.cpp
  video_compression_utils.cpp
  camera_picture_item.cpp
  send_compression_test.cpp
  # The image editor, its pixel work, its drawing layer and their tests: batched by folder,
  # so adding them moves no other folder's batch.
  image_editor_screen.cpp
  image_editor_screen_io.cpp
  image_editor_strokes.cpp
  stroke_layer_item.cpp
  image_editor_screen_test.cpp
  image_editor_screen_io_test.cpp
  image_editor_view_test.cpp
  # The media tabs' paged model and the media grouping rule: batched by folder, so adding them
  # moves no other folder's batch.
  profile_media_tab_model.cpp
  media_group_context.cpp
  # The group page's reload of its conversation and its test: batched by folder, so adding them
  # moves no other folder's batch.
  group_chat_refresh.cpp
  group_chat_refresh_test.cpp
  # The chat list's live query, the chat's live window, the kept recent received texts and
  # the written rows they follow: batched by folder, so adding them moves no other folder's
  # batch.
  chat_list_query.cpp
  message_window_query.cpp
  recent_received_texts.cpp
  written_rows.cpp
  # The gallery's window of a conversation's pictures and videos and its reads on a worker:
  # batched by folder, so adding them moves no other folder's batch.
  media_window_query.cpp
  media_gallery_reads.cpp
  media_window_query_test.cpp
  # The person's sheet of a tapped mention: batched by folder, so adding it moves no other
  # folder's batch.
  avatar_actions_sheet.cpp
  # The doors every avatar sheet opens: batched by folder, so adding it moves no other folder's
  # batch.
  avatar_sheet_wiring.cpp
  # The rows the list draws: batched by folder, so adding it moves no other folder's batch.
  shown_conversation_rows.cpp
  # The list's options actions, its message search and their tests: batched by folder, so adding
  # them moves no other folder's batch.
  chat_list_options.cpp
  chat_list_message_search.cpp
  chat_list_message_search_test.cpp
  avatar_actions_sheet_test.cpp
  announcements_banner_test.cpp
  # Device linking: batched by folder, so that adding them moves no other folder's batch.
  provisioning.cpp
  provisioning_test.cpp
  device_provisioning_service.cpp
  provisioning_run.cpp
  new_device_linking.cpp
  existing_device_linking.cpp
  linking_protocol.cpp
  linking_crypto.cpp
  linking_crypto_test.cpp
  provisioning_limits.cpp
  provisioning_limits_test.cpp
  qr_code.cpp
  linking_texts.cpp
  link_this_device_screen.cpp
  link_device_scan_screen.cpp
  linked_devices_screen.cpp
  linking_section.cpp
  linking_screens_test.cpp
  linking_screens_devserver_test.cpp
  local_notifications.cpp
  freedesktop_notifications.cpp
  launcher_badge.cpp
  notification_payload.cpp
  notification_service.cpp
  social_notifications.cpp
  notification_routing.cpp
  notification_service_test.cpp
  freedesktop_notifications_test.cpp
  fake_notification_daemon.cpp
  message_input_view_model_test.cpp
  file_bubble_style.cpp
  audio_shots_test.cpp
  audio_summary.cpp
  audio_summary_test.cpp
  audio_engine.cpp
  voice_message_manager.cpp
  audio_playback_provider.cpp
  audio_document_playback_manager.cpp
  media_session_bridge.cpp
  mpris_media_session.cpp
  mpv_audio_engine.cpp
  playback_bars.cpp
  media_session_setup.cpp
  voice_bubble_rules.cpp
  voice_bubble_view_model.cpp
  voice_speed.cpp
  document_bubble_rules.cpp
  document_bubble_view_model.cpp
  message_bubble_audio.cpp
  voice_playback_test.cpp
  audio_document_session_test.cpp
  mpris_media_session_test.cpp
  voice_document_bubbles_test.cpp
  voice_autoplay_order.cpp
  voice_autoplay_order_test.cpp
  outbound_fetch.cpp
  outbound_fetch_test.cpp
  link_metadata_parser.cpp
  link_page_cut.cpp
  link_metadata_fetcher.cpp
  link_preview_persistent_cache.cpp
  outside_picture_cache.cpp
  link_preview_resolver.cpp
  message_link_preview_card.cpp
  gif_bubble.cpp
  sticker_bubble.cpp
  gif_bubble_test.cpp
  link_preview_test.cpp
  link_preview_shots_test.cpp
  chat_screen_tools_test.cpp
  chat_screen_tools_view_test.cpp
  message_id_form.cpp
  media_download_failure_label.cpp
  media_bubble_rules.cpp
  media_bubble_files.cpp
  media_item_view_model.cpp
  video_thumbnail_memo.cpp
  conversation_overlays_view_test.cpp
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
  background_download_manager.cpp
  download_completion.cpp
  incoming_media_semaphore.cpp
  media_download_source.cpp
  media_download_state.cpp
  received_media_files.cpp
  received_media_services.cpp
  transfer_facility.cpp
  media_downloads_test.cpp
  app_folders.cpp
  background_upload_manager.cpp
  media_row_insert.cpp
  upload_reconciliation.cpp
  transfer_facility.cpp
  transfer_facility_test.cpp
  streaming_upload.cpp
  streaming_upload_test.cpp
  background_auth.cpp
  voice_file_decryption.cpp
  voice_file_decryption_test.cpp
  transfer_callbacks.cpp
  message_service_media.cpp
  upload_manager_hooks.cpp
  # The table of media sizes' own test: batched by folder, so adding it moves no other folder's
  # batch.
  media_size_limits_test.cpp
  chat_screen_file_send.cpp
  picked_file_send.cpp
  upload_state.cpp
  media_send_reach_test.cpp
  background_upload_manager_test.cpp
  block_service.cpp
  blocked_users_screen.cpp
  clear_filter_test.cpp
  connectivity.cpp
  conversation_row_test.cpp
  dev_server.cpp
  draft_service_test.cpp
  group_avatar_devserver_test.cpp
  hide_note_to_self.cpp
  identity_reset_test.cpp
  media_auto_download_prefs.cpp
  membership_sync.cpp
  message_actions_test.cpp
  outgoing_bubble_presets.cpp
  p256_test.cpp
  reaction_ingest.cpp
  reconciliation_backend.cpp
  screen_wake_lock.cpp
  secure_store.cpp
  session_maintenance.cpp
  settings_backend.cpp
  settings_catalog.cpp
  status_reconciliation_test.cpp
  sticker_tables_test.cpp
  supabase_query_service.cpp
  sync_backend.cpp
  token_refresh_calls_test.cpp
  token_refresh_http_test.cpp
  typed_row.cpp
  values_test.cpp
  # Auto-delete rules and the log viewer: batched by folder, so adding them moves no other
  # folder's batch.
  retention_rule_json.cpp
  retention_provider.cpp
  retention_texts.cpp
  rule_editor_sheet.cpp
  auto_delete_rules_screen.cpp
  chat_retention_editor.cpp
  chat_multi_select_sheet.cpp
  logs_screen.cpp
  log_export.cpp
  retention_screens_test.cpp
  logs_screen_test.cpp
  # The key store's entry move: batched by folder, so adding it moves no other folder's batch.
  renamed_entry.cpp
  # The numeric date, the quotes of replies and the field's mention styling: batched by
  # folder, so adding them moves no other folder's batch.
  numeric_date.cpp
  reply_quote.cpp
  mention_highlighter.cpp
)

if(CMAKE_UNITY_BUILD)
  # A batched unit is an included file, so GCC would warn of every coroutine frame that
  # holds one of its anonymous-namespace types.
  add_compile_options(-Wno-subobject-linkage)
endif()

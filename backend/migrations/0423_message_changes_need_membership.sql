-- A message is changed as it is written: by a current member of its conversation, and
-- not across a block. A sender who left or was removed no longer edits, flags or deletes
-- for everyone what he wrote while a member, and neither side of a block of messages
-- changes what it sent into their direct conversation before the block.

drop policy if exists messages_changed_by_sender on public.messages;
create policy messages_changed_by_sender on public.messages
    for update to authenticated
    using (sender_id = auth.uid() and public.messages_caller_is_active_member(conversation_id))
    with check (sender_id = auth.uid() and public.messages_caller_is_active_member(conversation_id));

drop policy if exists messages_deleted_by_sender on public.messages;
create policy messages_deleted_by_sender on public.messages
    for delete to authenticated
    using (sender_id = auth.uid() and public.messages_caller_is_active_member(conversation_id));

drop policy if exists messages_not_changed_across_a_block on public.messages;
create policy messages_not_changed_across_a_block on public.messages
    as restrictive
    for update to authenticated
    using (not public.messages_insert_crosses_block(conversation_id))
    with check (not public.messages_insert_crosses_block(conversation_id));

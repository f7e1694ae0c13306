-- Removing a member together with the sealed "removed" notice. Sent after the removal, the
-- notice never reached the removed member: he reads no message of a group he is no longer
-- in, and the key that sealed it is the one the removal rotated away. Here the notice is
-- stored in the very transaction that ends his membership, sealed with the key he still
-- holds, and he may read that one notice: the system row stamped with the instant he left
-- (a member's time of leaving is always the server's now(), see participants_client_update_guard).
--
-- The function runs as the caller (security invoker): the notice is judged by the messages
-- policies and triggers (sender, membership, claims) and the removal by the participants
-- policies, exactly as the two separate writes would be.
create or replace function public.remove_group_member_with_notice(p_conversation_id uuid, p_member uuid,
                                                                  p_notice jsonb)
returns jsonb
language plpgsql
security invoker
set search_path = ''
as $$
declare
    v_me uuid := auth.uid();
    v_message_id uuid;
    v_created_at timestamptz;
begin
    if v_me is null then
        raise exception 'Not authenticated' using errcode = '42501';
    end if;
    if p_member is null or p_member = v_me then
        raise exception 'Use leaveGroupConversation to leave' using errcode = '22023';
    end if;
    if p_notice is null or jsonb_typeof(p_notice) <> 'object' then
        raise exception 'remove_group_member_with_notice: the notice is an object' using errcode = '22023';
    end if;
    if coalesce(p_notice ->> 'encrypted_content', '') = '' then
        raise exception 'remove_group_member_with_notice: the notice is sealed' using errcode = '22023';
    end if;
    if not public.is_active_group_admin(p_conversation_id, v_me) then
        raise exception 'Only group admins can remove members' using errcode = '42501';
    end if;
    perform 1 from public.participants p
     where p.conversation_id = p_conversation_id and p.user_id = p_member and p.left_at is null;
    if not found then
        raise exception 'Not a member of this group' using errcode = '22023';
    end if;

    insert into public.messages (id, conversation_id, sender_id, type, content, encrypted_content,
                                 encryption_metadata, is_encrypted, encryption_epoch, message_type, status,
                                 status_order)
    values ((p_notice ->> 'id')::uuid, p_conversation_id, v_me, 'system', '', p_notice ->> 'encrypted_content',
            p_notice -> 'encryption_metadata', true, (p_notice ->> 'encryption_epoch')::integer, 'system', 'sent', 1)
    returning id, created_at into v_message_id, v_created_at;

    update public.participants set left_at = now()
     where conversation_id = p_conversation_id and user_id = p_member and left_at is null;
    if not found then
        raise exception 'Only group admins can remove members' using errcode = '42501';
    end if;

    return jsonb_build_object('id', v_message_id, 'created_at', v_created_at);
end;
$$;

revoke all on function public.remove_group_member_with_notice(uuid, uuid, jsonb) from public, anon;
grant execute on function public.remove_group_member_with_notice(uuid, uuid, jsonb) to authenticated;

-- A former member reads the notice that ended his membership, and nothing else written since.
create or replace function public.messages_notice_of_callers_leaving(p_conversation_id uuid, p_type text,
                                                                     p_created_at timestamptz)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select p_type = 'system' and auth.uid() is not null
       and exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = auth.uid()
                     and p.left_at is not null and p.left_at = p_created_at);
$$;

revoke all on function public.messages_notice_of_callers_leaving(uuid, text, timestamptz) from public, anon;
grant execute on function public.messages_notice_of_callers_leaving(uuid, text, timestamptz) to authenticated, service_role;

drop policy if exists messages_read_by_members on public.messages;
create policy messages_read_by_members on public.messages
    for select to authenticated
    using (sender_id = auth.uid() or public.messages_caller_is_active_member(conversation_id)
           or public.messages_notice_of_callers_leaving(conversation_id, type, created_at));

-- A block holds wherever one account reaches another: a direct conversation is neither
-- opened with someone who blocked the caller's messages nor made new with someone the
-- caller blocks, no message goes into a direct conversation across a block of messages
-- either way, and nobody invites into a group someone who blocked him or whom he blocks.
-- Friend requests, their intro messages and invitations are counted against the
-- account's bounds (0171).

-- Whether the blocker has an active block of the other's messages.
create or replace function public.messages_block_of(p_blocker uuid, p_blocked uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select exists (select 1 from public.blocked_users b
                   where b.blocker_id = p_blocker and b.blocked_id = p_blocked
                     and b.unblocked_at is null and b.blocks_messages);
$$;
revoke all on function public.messages_block_of(uuid, uuid) from public, anon, authenticated, service_role;

-- Whether the caller's message into the conversation would cross a block of messages:
-- a direct conversation whose other member blocks the caller, or whom the caller blocks.
create or replace function public.messages_insert_crosses_block(p_conversation_id uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select exists (select 1 from public.conversations c
                   join public.participants p on p.conversation_id = c.id and p.user_id <> auth.uid()
                   where c.id = p_conversation_id and not c.is_group
                     and (public.messages_block_of(p.user_id, auth.uid()) or public.messages_block_of(auth.uid(), p.user_id)));
$$;
revoke all on function public.messages_insert_crosses_block(uuid) from public, anon;
grant execute on function public.messages_insert_crosses_block(uuid) to authenticated;

drop policy if exists messages_not_across_a_block on public.messages;
create policy messages_not_across_a_block on public.messages
    as restrictive
    for insert to authenticated
    with check (not public.messages_insert_crosses_block(conversation_id));

create or replace function public.get_or_create_direct_conversation(user1_id uuid, user2_id uuid)
returns text
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := auth.uid();
    v_low    uuid;
    v_high   uuid;
    v_id     uuid;
begin
    if v_caller is null then
        raise exception 'get_or_create_direct_conversation: not signed in' using errcode = '42501';
    end if;
    if user1_id is distinct from v_caller then
        raise exception 'get_or_create_direct_conversation: user1_id must be the caller' using errcode = '42501';
    end if;
    if user2_id is null or user2_id = v_caller then
        raise exception 'get_or_create_direct_conversation: another user is required' using errcode = '22023';
    end if;
    if not exists (select 1 from public.profiles where id = user2_id) then
        raise exception 'get_or_create_direct_conversation: no such user' using errcode = '22023';
    end if;
    -- Nobody opens a conversation with someone who blocked his messages, nor a new one
    -- with someone he blocks himself.
    if public.messages_block_of(user2_id, v_caller) then
        raise exception 'blocked' using errcode = '42501';
    end if;
    v_low := least(user1_id, user2_id);
    v_high := greatest(user1_id, user2_id);
    perform pg_advisory_xact_lock(hashtext('direct:' || v_low::text || ':' || v_high::text));

    select d.conversation_id into v_id from public.direct_conversation_pairs d
     where d.user_low = v_low and d.user_high = v_high;
    if found then
        return v_id::text;
    end if;

    if public.messages_block_of(v_caller, user2_id) then
        raise exception 'blocked' using errcode = '42501';
    end if;
    insert into public.conversations (is_group, created_by) values (false, v_caller) returning id into v_id;
    insert into public.participants (conversation_id, user_id, role, invite_status)
    values (v_id, user1_id, 'member', 'accepted'), (v_id, user2_id, 'member', 'accepted');
    insert into public.direct_conversation_pairs (user_low, user_high, conversation_id) values (v_low, v_high, v_id);
    return v_id::text;
end;
$$;

create or replace function public.invite_to_group(p_conversation_id uuid, p_invitee uuid)
returns text
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller  uuid := auth.uid();
    v_row     public.participants%rowtype;
    v_active  integer;
    v_former  boolean;
begin
    if v_caller is null then
        raise exception 'invite_to_group: not signed in' using errcode = '42501';
    end if;
    -- Invitations of one group are serialised, so the cap holds under concurrent calls.
    perform 1 from public.conversations c where c.id = p_conversation_id and c.is_group for update;
    if not found then
        raise exception 'invite_to_group: no such group' using errcode = '22023';
    end if;
    if not public.is_active_group_admin(p_conversation_id, v_caller) then
        raise exception 'Only group admins can add members' using errcode = '42501';
    end if;
    if p_invitee is null or not exists (select 1 from public.profiles where id = p_invitee) then
        raise exception 'invite_to_group: no such user' using errcode = '22023';
    end if;
    if public.friendship_blocked_between(v_caller, p_invitee) then
        raise exception 'blocked' using errcode = '42501';
    end if;

    select * into v_row from public.participants p
     where p.conversation_id = p_conversation_id and p.user_id = p_invitee;
    v_former := found;
    if v_former and v_row.left_at is null then
        if coalesce(v_row.invite_status, 'accepted') = 'pending' then
            return 'already_invited';
        end if;
        return 'already_member';
    end if;

    select count(*) into v_active from public.participants p
     where p.conversation_id = p_conversation_id and p.left_at is null
       and coalesce(p.invite_status, 'accepted') = 'accepted';
    if v_active >= 50 then
        raise exception 'Group cannot exceed 50 members' using errcode = 'P0001';
    end if;

    perform public.take_account_action(v_caller, 'group_invite');
    if v_former then
        update public.participants
           set left_at = null, invite_status = 'pending', invited_by = v_caller, role = 'member'
         where conversation_id = p_conversation_id and user_id = p_invitee;
    else
        insert into public.participants (conversation_id, user_id, role, invite_status, invited_by)
        values (p_conversation_id, p_invitee, 'member', 'pending', v_caller);
    end if;
    return 'invited';
end;
$$;

create or replace function public.send_friend_request_with_intro(p_target uuid, p_encrypted_content text default null,
                                                                 p_iv text default null, p_metadata jsonb default null)
returns jsonb
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller       uuid := public.require_caller('send_friend_request_with_intro');
    v_low          uuid;
    v_high         uuid;
    v_row          public.friendships%rowtype;
    v_status       text;
    v_changed      boolean := true;
    v_conversation uuid;
    v_message      uuid;
begin
    perform public.friendship_require_other(v_caller, p_target);
    if p_encrypted_content is not null and length(p_encrypted_content) > 8192 then
        raise exception 'intro_message_too_long' using errcode = '22001';
    end if;
    if p_metadata is not null and jsonb_typeof(p_metadata) <> 'object' then
        raise exception 'send_friend_request_with_intro: metadata must be an object' using errcode = '22023';
    end if;
    v_low := least(v_caller, p_target);
    v_high := greatest(v_caller, p_target);
    perform public.friendship_lock_pair(v_low, v_high);

    select * into v_row from public.friendships f where f.user_a = v_low and f.user_b = v_high;
    if not found then
        perform public.take_account_action(v_caller, 'friend_request');
        insert into public.friendships (user_a, user_b, status, requested_by)
        values (v_low, v_high, 'pending', v_caller);
        v_status := 'pending';
    elsif v_row.status = 'accepted' then
        v_status := 'accepted';
        v_changed := false;
    elsif v_row.requested_by = v_caller then
        v_status := 'pending';
        v_changed := false;
    else
        update public.friendships set status = 'accepted', responded_at = now()
         where user_a = v_low and user_b = v_high;
        v_status := 'accepted';
    end if;

    if v_changed and nullif(p_encrypted_content, '') is not null then
        perform public.take_account_action(v_caller, 'intro_message');
        v_conversation := public.get_or_create_direct_conversation(v_caller, p_target)::uuid;
        insert into public.messages (conversation_id, sender_id, type, encrypted_content, encryption_metadata,
                                     is_encrypted, iv)
        values (v_conversation, v_caller, 'text', p_encrypted_content, p_metadata, true, p_iv)
        returning id into v_message;
    end if;
    return jsonb_build_object('status', v_status, 'conversation_id', v_conversation, 'message_id', v_message);
end;
$$;

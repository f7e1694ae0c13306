-- Friendships, blocks and the answers to group invitations. Nobody writes these tables
-- directly: the procedures below check the caller, that both accounts exist and that
-- neither has blocked the other, and then act as the owner.

-- One row per pair of users who asked or became friends; user_a is the smaller id.
create table if not exists public.friendships (
    user_a       uuid not null references public.profiles (id) on delete cascade,
    user_b       uuid not null references public.profiles (id) on delete cascade,
    status       text not null check (status in ('pending', 'accepted')),
    requested_by uuid not null,
    created_at   timestamptz not null default now(),
    responded_at timestamptz,
    primary key (user_a, user_b),
    check (user_a < user_b),
    check (requested_by in (user_a, user_b))
);
create index if not exists friendships_user_b on public.friendships (user_b);

alter table public.friendships enable row level security;
revoke all on public.friendships from anon, authenticated;
grant select on public.friendships to authenticated;
grant all on public.friendships to service_role;

drop policy if exists friendships_read_by_either_side on public.friendships;
create policy friendships_read_by_either_side on public.friendships
    for select to authenticated
    using (auth.uid() = user_a or auth.uid() = user_b);

-- Who blocked whom and for what; a block ends when unblocked_at is set. Only the blocker
-- sees the rows, and the blocker only ever ends a block directly (set_block starts one).
create table if not exists public.blocked_users (
    id              uuid primary key default gen_random_uuid(),
    blocker_id      uuid not null references public.profiles (id) on delete cascade,
    blocked_id      uuid not null references public.profiles (id) on delete cascade,
    blocks_messages boolean not null default true,
    blocks_calls    boolean not null default true,
    created_at      timestamptz not null default now(),
    unblocked_at    timestamptz,
    check (blocker_id <> blocked_id)
);
create unique index if not exists blocked_users_active_pair
    on public.blocked_users (blocker_id, blocked_id) where unblocked_at is null;
create index if not exists blocked_users_blocked on public.blocked_users (blocked_id);

alter table public.blocked_users enable row level security;
revoke all on public.blocked_users from anon, authenticated;
grant select on public.blocked_users to authenticated;
grant update (unblocked_at) on public.blocked_users to authenticated;
grant all on public.blocked_users to service_role;

drop policy if exists blocked_users_read_by_blocker on public.blocked_users;
create policy blocked_users_read_by_blocker on public.blocked_users
    for select to authenticated
    using (blocker_id = auth.uid());

drop policy if exists blocked_users_ended_by_blocker on public.blocked_users;
create policy blocked_users_ended_by_blocker on public.blocked_users
    for update to authenticated
    using (blocker_id = auth.uid() and unblocked_at is null)
    with check (blocker_id = auth.uid() and unblocked_at is not null);

-- Whether either user has an active block on the other. Only the procedures ask it.
create or replace function public.friendship_blocked_between(p_one uuid, p_two uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select exists (select 1 from public.blocked_users b
                   where b.unblocked_at is null
                     and ((b.blocker_id = p_one and b.blocked_id = p_two)
                       or (b.blocker_id = p_two and b.blocked_id = p_one)));
$$;
revoke all on function public.friendship_blocked_between(uuid, uuid) from public, anon, authenticated, service_role;

-- The checks every friend procedure makes of the other user: an account, not the caller,
-- no block either way. Raises the texts that clients recognise.
create or replace function public.friendship_require_other(p_caller uuid, p_other uuid)
returns void
language plpgsql
stable
security definer
set search_path = ''
as $$
begin
    if p_other is null or not exists (select 1 from public.profiles where id = p_other) then
        raise exception 'user_not_found' using errcode = 'P0001';
    end if;
    if p_other = p_caller then
        raise exception 'cannot_friend_self' using errcode = '22023';
    end if;
    if public.friendship_blocked_between(p_caller, p_other) then
        raise exception 'blocked' using errcode = '42501';
    end if;
end;
$$;
revoke all on function public.friendship_require_other(uuid, uuid) from public, anon, authenticated, service_role;

-- Changes of one pair wait for each other, so a request and its mirror cannot both insert.
create or replace function public.friendship_lock_pair(p_one uuid, p_two uuid)
returns void
language sql
volatile
set search_path = ''
as $$
    select pg_advisory_xact_lock(hashtext('friendship:' || least(p_one, p_two)::text || ':'
                                          || greatest(p_one, p_two)::text));
$$;
revoke all on function public.friendship_lock_pair(uuid, uuid) from public, anon, authenticated, service_role;

-- A friend request from the caller: a new pending row, or an accepted friendship when the
-- target had already asked the caller. With a note (ciphertext only: the server never
-- sees the text) the direct conversation is found or made and the note becomes the
-- caller's first message in it. Answers {"status", "conversation_id", "message_id"}.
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
        v_conversation := public.get_or_create_direct_conversation(v_caller, p_target)::uuid;
        insert into public.messages (conversation_id, sender_id, type, encrypted_content, encryption_metadata,
                                     is_encrypted, iv)
        values (v_conversation, v_caller, 'text', p_encrypted_content, p_metadata, true, p_iv)
        returning id into v_message;
    end if;
    return jsonb_build_object('status', v_status, 'conversation_id', v_conversation, 'message_id', v_message);
end;
$$;

-- The caller accepts the other user's pending request. Answers "accepted".
create or replace function public.accept_friend_request(p_other uuid)
returns text
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('accept_friend_request');
begin
    perform public.friendship_require_other(v_caller, p_other);
    perform public.friendship_lock_pair(v_caller, p_other);
    update public.friendships set status = 'accepted', responded_at = now()
     where user_a = least(v_caller, p_other) and user_b = greatest(v_caller, p_other)
       and status = 'pending' and requested_by = p_other;
    if not found then
        raise exception 'no_pending_request' using errcode = 'P0001';
    end if;
    return 'accepted';
end;
$$;

-- Removes the caller's row with the other user when it is in the given state; raises
-- p_missing when there is none. Shared by decline, cancel and unfriend.
create or replace function public.friendship_remove(p_procedure text, p_other uuid, p_status text,
                                                    p_requested_by_caller boolean, p_missing text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller(p_procedure);
begin
    if p_other is null or not exists (select 1 from public.profiles where id = p_other) then
        raise exception 'user_not_found' using errcode = 'P0001';
    end if;
    perform public.friendship_lock_pair(v_caller, p_other);
    delete from public.friendships f
     where f.user_a = least(v_caller, p_other) and f.user_b = greatest(v_caller, p_other)
       and f.status = p_status
       and (p_requested_by_caller is null or (f.requested_by = v_caller) = p_requested_by_caller);
    if not found then
        raise exception '%', p_missing using errcode = 'P0001';
    end if;
end;
$$;
revoke all on function public.friendship_remove(text, uuid, text, boolean, text) from public, anon, authenticated, service_role;

-- A declined request can be sent again; declining never blocks (set_block does).
create or replace function public.decline_friend_request(p_other uuid)
returns void
language sql
security definer
set search_path = public, pg_temp
as $$
    select public.friendship_remove('decline_friend_request', p_other, 'pending', false, 'no_pending_request');
$$;

create or replace function public.cancel_friend_request(p_other uuid)
returns void
language sql
security definer
set search_path = public, pg_temp
as $$
    select public.friendship_remove('cancel_friend_request', p_other, 'pending', true, 'no_pending_request');
$$;

create or replace function public.unfriend(p_other uuid)
returns void
language sql
security definer
set search_path = public, pg_temp
as $$
    select public.friendship_remove('unfriend', p_other, 'accepted', null, 'not_friends');
$$;

-- The caller's friends with their public profile.
create or replace function public.list_friends()
returns table (friend_id uuid, username text, display_name text, avatar_url text, friends_since timestamptz)
language plpgsql
stable
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('list_friends');
begin
    return query
    select p.id, p.username, p.display_name, p.avatar_url, coalesce(f.responded_at, f.created_at)
      from public.friendships f
      join public.profiles p on p.id = case when f.user_a = v_caller then f.user_b else f.user_a end
     where (f.user_a = v_caller or f.user_b = v_caller) and f.status = 'accepted'
     order by p.id;
end;
$$;

-- The caller's pending requests, "incoming" or "outgoing", with the other's username.
create or replace function public.list_pending_requests()
returns table (other_id uuid, direction text, requested_at timestamptz, username text)
language plpgsql
stable
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('list_pending_requests');
begin
    return query
    select p.id, case when f.requested_by = v_caller then 'outgoing' else 'incoming' end, f.created_at, p.username
      from public.friendships f
      join public.profiles p on p.id = case when f.user_a = v_caller then f.user_b else f.user_a end
     where (f.user_a = v_caller or f.user_b = v_caller) and f.status = 'pending'
     order by f.created_at desc, p.id;
end;
$$;

-- Starts or changes the caller's block of the target. Any pending request between the
-- two ends with it; a friendship stays until one side removes it.
create or replace function public.set_block(p_target uuid, p_blocks_messages boolean default true,
                                            p_blocks_calls boolean default true)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('set_block');
begin
    if p_target is null or not exists (select 1 from public.profiles where id = p_target) then
        raise exception 'user_not_found' using errcode = 'P0001';
    end if;
    if p_target = v_caller then
        raise exception 'cannot_block_self' using errcode = '22023';
    end if;
    if not coalesce(p_blocks_messages, true) and not coalesce(p_blocks_calls, true) then
        raise exception 'set_block: a block covers messages, calls or both' using errcode = '22023';
    end if;
    perform public.friendship_lock_pair(v_caller, p_target);
    update public.blocked_users
       set blocks_messages = coalesce(p_blocks_messages, true), blocks_calls = coalesce(p_blocks_calls, true)
     where blocker_id = v_caller and blocked_id = p_target and unblocked_at is null;
    if not found then
        insert into public.blocked_users (blocker_id, blocked_id, blocks_messages, blocks_calls)
        values (v_caller, p_target, coalesce(p_blocks_messages, true), coalesce(p_blocks_calls, true));
    end if;
    delete from public.friendships f
     where f.user_a = least(v_caller, p_target) and f.user_b = greatest(v_caller, p_target) and f.status = 'pending';
end;
$$;

-- The invitee joins the group: the pending row becomes a member joined now. The group
-- holds at most 50 active members, as for invitations.
create or replace function public.accept_group_invite(p_conversation_id uuid)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('accept_group_invite');
    v_active integer;
begin
    -- Serialised with invitations of the same group, so the cap holds.
    perform 1 from public.conversations c where c.id = p_conversation_id and c.is_group for update;
    if not found then
        raise exception 'no_pending_invite' using errcode = 'P0001';
    end if;
    perform 1 from public.participants p
     where p.conversation_id = p_conversation_id and p.user_id = v_caller
       and p.left_at is null and p.invite_status = 'pending';
    if not found then
        raise exception 'no_pending_invite' using errcode = 'P0001';
    end if;
    select count(*) into v_active from public.participants p
     where p.conversation_id = p_conversation_id and p.left_at is null
       and coalesce(p.invite_status, 'accepted') = 'accepted';
    if v_active >= 50 then
        raise exception 'Group cannot exceed 50 members' using errcode = 'P0001';
    end if;
    update public.participants set invite_status = 'accepted', joined_at = now()
     where conversation_id = p_conversation_id and user_id = v_caller;
end;
$$;

-- The invitee turns the invitation down: the pending row goes.
create or replace function public.decline_group_invite(p_conversation_id uuid)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('decline_group_invite');
begin
    delete from public.participants p
     where p.conversation_id = p_conversation_id and p.user_id = v_caller
       and p.left_at is null and p.invite_status = 'pending';
    if not found then
        raise exception 'no_pending_invite' using errcode = 'P0001';
    end if;
end;
$$;

revoke all on function public.send_friend_request_with_intro(uuid, text, text, jsonb) from public, anon;
revoke all on function public.accept_friend_request(uuid) from public, anon;
revoke all on function public.decline_friend_request(uuid) from public, anon;
revoke all on function public.cancel_friend_request(uuid) from public, anon;
revoke all on function public.unfriend(uuid) from public, anon;
revoke all on function public.list_friends() from public, anon;
revoke all on function public.list_pending_requests() from public, anon;
revoke all on function public.set_block(uuid, boolean, boolean) from public, anon;
revoke all on function public.accept_group_invite(uuid) from public, anon;
revoke all on function public.decline_group_invite(uuid) from public, anon;
grant execute on function public.send_friend_request_with_intro(uuid, text, text, jsonb) to authenticated;
grant execute on function public.accept_friend_request(uuid) to authenticated;
grant execute on function public.decline_friend_request(uuid) to authenticated;
grant execute on function public.cancel_friend_request(uuid) to authenticated;
grant execute on function public.unfriend(uuid) to authenticated;
grant execute on function public.list_friends() to authenticated;
grant execute on function public.list_pending_requests() to authenticated;
grant execute on function public.set_block(uuid, boolean, boolean) to authenticated;
grant execute on function public.accept_group_invite(uuid) to authenticated;
grant execute on function public.decline_group_invite(uuid) to authenticated;

-- The invitations embed their inviter's profile through this relation.
do $$
begin
    if not exists (select 1 from pg_constraint where conname = 'participants_invited_by_fkey'
                   and conrelid = 'public.participants'::regclass) then
        alter table public.participants
            add constraint participants_invited_by_fkey foreign key (invited_by)
            references public.profiles (id) on delete set null not valid;
    end if;
end
$$;

-- Removed memberships reach their subscribers with the whole old row (the invitee and
-- the inviter filters read columns other than the key).
alter table public.participants replica identity full;

do $$
begin
    if not exists (select 1 from pg_publication_tables
                   where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = 'friendships') then
        alter publication supabase_realtime add table public.friendships;
    end if;
end
$$;

-- Conversations and membership complete: who may change what, one direct conversation
-- per pair of users, and the invitation procedures.

-- Members are accounts; the invitations read their profiles through this relation.
do $$
begin
    if not exists (select 1 from pg_constraint where conname = 'participants_user_id_fkey'
                   and conrelid = 'public.participants'::regclass) then
        alter table public.participants
            add constraint participants_user_id_fkey foreign key (user_id)
            references public.profiles (id) on delete cascade not valid;
    end if;
end
$$;

create index if not exists participants_conversation on public.participants (conversation_id);

-- Whether the user is an admin of the conversation who has not left it. Runs as its owner
-- so that the policies can ask it without recursing into the participants policy.
create or replace function public.is_active_group_admin(p_conversation_id uuid, p_user_id uuid)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = p_user_id
                     and p.left_at is null and p.role = 'admin'
                     and coalesce(p.invite_status, 'accepted') = 'accepted');
$$;

-- Active admins rename a group and change its picture; nothing else of a conversation
-- changes from a client.
grant update (name, avatar_url, updated_at) on public.conversations to authenticated;

drop policy if exists conversations_admin_update on public.conversations;
create policy conversations_admin_update on public.conversations
    for update to authenticated
    using (is_group and public.is_active_group_admin(id, auth.uid()))
    with check (is_group and public.is_active_group_admin(id, auth.uid()));

-- Active admins change roles and remove members; a member sets his own left_at.
grant update (role, left_at) on public.participants to authenticated;

drop policy if exists participants_admin_update on public.participants;
create policy participants_admin_update on public.participants
    for update to authenticated
    using (public.is_active_group_admin(conversation_id, auth.uid()))
    with check (public.is_active_group_admin(conversation_id, auth.uid()) or user_id = auth.uid());

drop policy if exists participants_member_leaves on public.participants;
create policy participants_member_leaves on public.participants
    for update to authenticated
    using (user_id = auth.uid())
    with check (user_id = auth.uid());

-- What the policies cannot say about columns: a client never brings anyone back (a
-- left_at once set stays; rejoining goes through invite_to_group), only an active admin
-- changes a role, and the time of leaving is the server's. The procedures below run as
-- the owner and are not held to it.
create or replace function public.participants_client_update_guard() returns trigger
  language plpgsql
  set search_path = ''
as $$
begin
  if current_user <> 'authenticated' then
    return new;
  end if;
  if new.conversation_id is distinct from old.conversation_id or new.user_id is distinct from old.user_id then
    raise exception 'a membership row cannot move' using errcode = '42501';
  end if;
  if old.left_at is not null and new.left_at is distinct from old.left_at then
    raise exception 'a member who left is brought back only by an invitation' using errcode = '42501';
  end if;
  if new.role is distinct from old.role
     and not public.is_active_group_admin(old.conversation_id, auth.uid()) then
    raise exception 'only an active admin changes roles' using errcode = '42501';
  end if;
  if old.left_at is null and new.left_at is not null then
    new.left_at := now();
  end if;
  return new;
end
$$;

drop trigger if exists participants_client_update_guard on public.participants;
create trigger participants_client_update_guard before update on public.participants
  for each row execute function public.participants_client_update_guard();

-- One direct conversation per unordered pair of users: the pair is its key.
create table if not exists public.direct_conversation_pairs (
    user_low        uuid not null references public.profiles (id) on delete cascade,
    user_high       uuid not null references public.profiles (id) on delete cascade,
    conversation_id uuid not null unique references public.conversations (id) on delete cascade,
    primary key (user_low, user_high),
    check (user_low < user_high)
);
alter table public.direct_conversation_pairs enable row level security;
revoke all on public.direct_conversation_pairs from anon, authenticated;
grant all on public.direct_conversation_pairs to service_role;

-- The direct conversation of the caller (user1) and user2, made when the pair has none.
-- Concurrent calls for one pair wait on the pair's lock, so all of them answer one id.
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
    v_low := least(user1_id, user2_id);
    v_high := greatest(user1_id, user2_id);
    perform pg_advisory_xact_lock(hashtext('direct:' || v_low::text || ':' || v_high::text));

    select d.conversation_id into v_id from public.direct_conversation_pairs d
     where d.user_low = v_low and d.user_high = v_high;
    if found then
        return v_id::text;
    end if;

    insert into public.conversations (is_group, created_by) values (false, v_caller) returning id into v_id;
    insert into public.participants (conversation_id, user_id, role, invite_status)
    values (v_id, user1_id, 'member', 'accepted'), (v_id, user2_id, 'member', 'accepted');
    insert into public.direct_conversation_pairs (user_low, user_high, conversation_id) values (v_low, v_high, v_id);
    return v_id::text;
end;
$$;

-- An active admin invites a user into a group: a pending row, or a former member's row
-- made pending again. The group holds at most 50 active members; pending invitees are not
-- counted. Answers "invited", "already_invited" or "already_member".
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

-- An active admin withdraws an invitation that is still pending.
create or replace function public.cancel_group_invite(p_conversation_id uuid, p_invitee uuid)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
    if auth.uid() is null then
        raise exception 'cancel_group_invite: not signed in' using errcode = '42501';
    end if;
    if not public.is_active_group_admin(p_conversation_id, auth.uid()) then
        raise exception 'Only group admins can perform this action' using errcode = '42501';
    end if;
    delete from public.participants p
     where p.conversation_id = p_conversation_id and p.user_id = p_invitee
       and p.left_at is null and p.invite_status = 'pending';
    if not found then
        raise exception 'cancel_group_invite: no pending invitation' using errcode = 'P0001';
    end if;
end;
$$;

revoke all on function public.is_active_group_admin(uuid, uuid) from public, anon;
revoke all on function public.participants_client_update_guard() from public, anon, authenticated;
revoke all on function public.get_or_create_direct_conversation(uuid, uuid) from public, anon;
revoke all on function public.invite_to_group(uuid, uuid) from public, anon;
revoke all on function public.cancel_group_invite(uuid, uuid) from public, anon;
grant execute on function public.is_active_group_admin(uuid, uuid) to authenticated, service_role;
grant execute on function public.get_or_create_direct_conversation(uuid, uuid) to authenticated;
grant execute on function public.invite_to_group(uuid, uuid) to authenticated;
grant execute on function public.cancel_group_invite(uuid, uuid) to authenticated;

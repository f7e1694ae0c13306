-- One-to-one audio calls: the call rows both parties keep current, the signals they leave
-- for each other, the private call inboxes and the relay settings the clients connect
-- through. Only the two accounts of a call see it, change it or signal about it.

create table if not exists public.calls (
    id                 uuid primary key default gen_random_uuid(),
    conversation_id    uuid not null references public.conversations (id) on delete cascade,
    caller_id          uuid not null references public.profiles (id) on delete cascade,
    callee_id          uuid not null references public.profiles (id) on delete cascade,
    created_at         timestamptz not null default now(),
    expires_at         timestamptz not null default now() + interval '60 seconds',
    status             text not null default 'ringing'
                       check (status in ('ringing', 'connecting', 'connected', 'ended', 'missed', 'declined',
                                         'cancelled', 'failed', 'busy')),
    caller_sdp_offer   text check (length(caller_sdp_offer) <= 65536),
    answered_at        timestamptz,
    connected_at       timestamptz,
    ended_at           timestamptz,
    end_reason         text check (length(end_reason) <= 64),
    caller_recorded_at timestamptz,
    callee_recorded_at timestamptz,
    check (caller_id <> callee_id)
);
create index if not exists calls_callee_ringing on public.calls (callee_id, status, created_at desc);
create index if not exists calls_caller on public.calls (caller_id, created_at desc);

alter table public.calls enable row level security;
revoke all on public.calls from anon, authenticated;
grant select on public.calls to authenticated;
grant update (status, end_reason, answered_at, connected_at, ended_at, caller_recorded_at, callee_recorded_at)
    on public.calls to authenticated;
grant all on public.calls to service_role;

drop policy if exists calls_read_by_either_party on public.calls;
create policy calls_read_by_either_party on public.calls
    for select to authenticated
    using (auth.uid() = caller_id or auth.uid() = callee_id);

drop policy if exists calls_updated_by_either_party on public.calls;
create policy calls_updated_by_either_party on public.calls
    for update to authenticated
    using (auth.uid() = caller_id or auth.uid() = callee_id)
    with check (auth.uid() = caller_id or auth.uid() = callee_id);

create or replace function public.call_status_is_live(p_status text)
returns boolean
language sql
immutable
set search_path = ''
as $$
    select p_status in ('ringing', 'connecting', 'connected');
$$;
revoke all on function public.call_status_is_live(text) from public, anon;
grant execute on function public.call_status_is_live(text) to authenticated;

-- What a party may change of its call: an ended call stays ended, only the server rings,
-- and each party stamps only its own recorded time.
create or replace function public.calls_guard_party_update()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if current_user <> 'authenticated' then
        return new;
    end if;
    if new.status is distinct from old.status then
        if not public.call_status_is_live(old.status) and public.call_status_is_live(new.status) then
            raise exception 'calls: an ended call stays ended' using errcode = '42501';
        end if;
        if new.status = 'ringing' then
            raise exception 'calls: only the server rings a call' using errcode = '42501';
        end if;
    end if;
    if new.caller_recorded_at is distinct from old.caller_recorded_at and auth.uid() <> old.caller_id then
        raise exception 'calls: only the caller stamps caller_recorded_at' using errcode = '42501';
    end if;
    if new.callee_recorded_at is distinct from old.callee_recorded_at and auth.uid() <> old.callee_id then
        raise exception 'calls: only the callee stamps callee_recorded_at' using errcode = '42501';
    end if;
    return new;
end;
$$;

revoke all on function public.calls_guard_party_update() from public, anon;
grant execute on function public.calls_guard_party_update() to authenticated;

drop trigger if exists calls_guard_party_update on public.calls;
create trigger calls_guard_party_update before update on public.calls
    for each row execute function public.calls_guard_party_update();

insert into public.account_action_limits (action, max_count, window_seconds, description)
values ('place_call', 120, 3600, 'calls placed')
on conflict (action) do nothing;

-- Places a call from the caller to a friend in their direct conversation. Refuses with a
-- text containing "not_friends" without an accepted friendship and "blocked" when either
-- side blocks the other's calls. Answers the new call's id.
create or replace function public.place_call(p_conversation_id uuid, p_callee_id uuid, p_sdp_offer text)
returns text
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('place_call');
    v_id     uuid;
begin
    if p_callee_id is null or not exists (select 1 from public.profiles where id = p_callee_id) then
        raise exception 'place_call: user_not_found' using errcode = 'P0001';
    end if;
    if p_callee_id = v_caller then
        raise exception 'place_call: cannot call yourself' using errcode = '22023';
    end if;
    if exists (select 1 from public.blocked_users b
               where b.unblocked_at is null and b.blocks_calls
                 and ((b.blocker_id = v_caller and b.blocked_id = p_callee_id)
                   or (b.blocker_id = p_callee_id and b.blocked_id = v_caller))) then
        raise exception 'place_call: blocked' using errcode = '42501';
    end if;
    if not exists (select 1 from public.friendships f
                   where f.user_a = least(v_caller, p_callee_id) and f.user_b = greatest(v_caller, p_callee_id)
                     and f.status = 'accepted') then
        raise exception 'place_call: not_friends' using errcode = '42501';
    end if;
    if not exists (select 1 from public.direct_conversation_pairs d
                   where d.conversation_id = p_conversation_id
                     and d.user_low = least(v_caller, p_callee_id) and d.user_high = greatest(v_caller, p_callee_id)) then
        raise exception 'place_call: not the direct conversation of the two' using errcode = '22023';
    end if;
    if p_sdp_offer is null or length(p_sdp_offer) > 65536 then
        raise exception 'place_call: an offer of at most 65536 characters is required' using errcode = '22023';
    end if;
    perform public.take_account_action(v_caller, 'place_call');
    insert into public.calls (conversation_id, caller_id, callee_id, caller_sdp_offer)
    values (p_conversation_id, v_caller, p_callee_id, p_sdp_offer)
    returning id into v_id;
    return v_id::text;
end;
$$;
revoke all on function public.place_call(uuid, uuid, text) from public, anon;
grant execute on function public.place_call(uuid, uuid, text) to authenticated;

-- Whether the signed-in account may signal the recipient about this call: they are its
-- two parties and it is live, or ended so recently that its last signals (a hangup racing
-- the status write) are still on their way. A ringing call is live only until it expires.
create or replace function public.call_peer_may_signal(p_recipient text, p_call_id text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select auth.uid() is not null and exists (
        select 1 from public.calls c
        where c.id::text = p_call_id
          and ((c.caller_id = auth.uid() and c.callee_id::text = p_recipient)
            or (c.callee_id = auth.uid() and c.caller_id::text = p_recipient))
          and ((c.status = 'ringing' and c.expires_at > now())
            or c.status in ('connecting', 'connected')
            or (not public.call_status_is_live(c.status) and coalesce(c.ended_at, c.created_at) > now() - interval '30 seconds')));
$$;
revoke all on function public.call_peer_may_signal(text, text) from public, anon;
grant execute on function public.call_peer_may_signal(text, text) to authenticated;

-- Signals left in the table path: only between the two parties of a live call, read only
-- by the account they are addressed to.
create table if not exists public.call_signals (
    id           bigserial primary key,
    call_id      uuid not null references public.calls (id) on delete cascade,
    from_user_id uuid not null references public.profiles (id) on delete cascade,
    to_user_id   uuid not null references public.profiles (id) on delete cascade,
    signal_type  text not null check (length(signal_type) <= 64),
    payload      jsonb not null check (jsonb_typeof(payload) = 'object' and octet_length(payload::text) <= 131072),
    created_at   timestamptz not null default now()
);
create index if not exists call_signals_inbox on public.call_signals (to_user_id, id);

alter table public.call_signals enable row level security;
revoke all on public.call_signals from anon, authenticated;
grant select, insert (call_id, from_user_id, to_user_id, signal_type, payload) on public.call_signals to authenticated;
grant usage on sequence public.call_signals_id_seq to authenticated;
grant all on public.call_signals to service_role;

drop policy if exists call_signals_read_by_recipient on public.call_signals;
create policy call_signals_read_by_recipient on public.call_signals
    for select to authenticated
    using (to_user_id = auth.uid());

drop policy if exists call_signals_sent_by_a_party on public.call_signals;
create policy call_signals_sent_by_a_party on public.call_signals
    for insert to authenticated
    with check (from_user_id = auth.uid()
                and public.call_peer_may_signal(to_user_id::text, call_id::text));

-- "call:<user id>": only its owner listens; its owner's devices post to each other there,
-- and the other party of a live call posts signals naming that call.
drop policy if exists call_inbox_owner_listens on realtime.messages;
create policy call_inbox_owner_listens on realtime.messages
    for select to authenticated
    using (extension = 'broadcast' and realtime.topic() = 'call:' || auth.uid()::text);

drop policy if exists call_inbox_posts on realtime.messages;
create policy call_inbox_posts on realtime.messages
    for insert to authenticated
    with check (extension = 'broadcast' and realtime.topic() like 'call:%'
                and (realtime.topic() = 'call:' || auth.uid()::text
                     or public.call_peer_may_signal(substr(realtime.topic(), 6), payload ->> 'callId')));

-- The relay the clients reach each other through: one row, set by the operator. Nobody
-- reads it but turn_credentials.
create table if not exists public.call_relay_settings (
    id              boolean primary key default true check (id),
    stun_host       text not null,
    turn_host       text not null,
    turn_username   text not null,
    turn_credential text not null
);
alter table public.call_relay_settings enable row level security;
revoke all on public.call_relay_settings from anon, authenticated;
grant all on public.call_relay_settings to service_role;

-- The ICE servers for a signed-in caller: one STUN entry and four TURN entries of the
-- relay, or an empty list while no relay is set.
create or replace function public.turn_credentials()
returns jsonb
language plpgsql
stable
security definer
set search_path = ''
as $$
declare
    v_caller uuid := public.require_caller('turn_credentials');
    v_relay  public.call_relay_settings%rowtype;
    v_turn   jsonb;
begin
    select * into v_relay from public.call_relay_settings where id;
    if not found then
        return '[]'::jsonb;
    end if;
    v_turn := jsonb_build_object('username', v_relay.turn_username, 'credential', v_relay.turn_credential);
    return jsonb_build_array(
        jsonb_build_object('urls', 'stun:' || v_relay.stun_host || ':80'),
        jsonb_build_object('urls', 'turn:' || v_relay.turn_host || ':80') || v_turn,
        jsonb_build_object('urls', 'turn:' || v_relay.turn_host || ':80?transport=tcp') || v_turn,
        jsonb_build_object('urls', 'turn:' || v_relay.turn_host || ':443') || v_turn,
        jsonb_build_object('urls', 'turns:' || v_relay.turn_host || ':443?transport=tcp') || v_turn);
end;
$$;
revoke all on function public.turn_credentials() from public, anon;
grant execute on function public.turn_credentials() to authenticated;

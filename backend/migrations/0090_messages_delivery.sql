-- Messages, their delivery status and the per-member receipts of group messages.
-- Clients write their own messages; the status of a message moves only forward, and only
-- through update_message_status_batch, called by the members who received it.

create table if not exists public.messages (
    id                        uuid primary key default gen_random_uuid(),
    conversation_id           uuid not null references public.conversations (id) on delete cascade,
    sender_id                 uuid not null default auth.uid(),
    recipient_id              uuid,
    content                   text,
    encrypted_content         text,
    encryption_metadata       jsonb,
    is_encrypted              boolean not null default false,
    encryption_epoch          integer,
    message_type              text,
    type                      text,
    status                    text not null default 'sent'
                              check (status in ('sending', 'sent', 'delivered', 'read', 'decryption_failed')),
    status_order              smallint not null default 1,
    created_at                timestamptz not null default now(),
    updated_at                timestamptz not null default now(),
    delivered_at              timestamptz,
    read_at                   timestamptz,
    media_downloaded_at       timestamptz,
    media_url                 text,
    media_size                bigint,
    media_duration            integer,
    original_filename         text,
    waveform_data             jsonb,
    thumbnail_path            text,
    video_dimensions          jsonb,
    reply_to_message_id       uuid,
    encrypted_reply_preview   text,
    reply_encryption_metadata jsonb,
    reactions                 jsonb not null default '{}'::jsonb,
    is_edited                 boolean not null default false,
    edited_at                 timestamptz,
    is_announcement           boolean not null default false,
    is_forwarded              boolean not null default false,
    forward_count             integer not null default 0,
    forwarded_from            text,
    -- Columns of rows written by older clients.
    iv                        text,
    encryption_iv             text,
    auth_tag                  text,
    "authTag"                 text
);

create index if not exists messages_conversation_created on public.messages (conversation_id, created_at);
create index if not exists messages_sender on public.messages (sender_id);
create index if not exists messages_recipient on public.messages (recipient_id);

create table if not exists public.message_delivery_receipts (
    message_id   uuid not null references public.messages (id) on delete cascade,
    user_id      uuid not null,
    delivered_at timestamptz,
    read_at      timestamptz,
    primary key (message_id, user_id)
);

create index if not exists message_delivery_receipts_user on public.message_delivery_receipts (user_id);

-- Whether the user is a member of the conversation now: not gone, invitation accepted.
-- Only the procedures below ask it; no API role calls it.
create or replace function public.messages_active_member(p_conversation_id uuid, p_user_id uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = p_user_id
                     and p.left_at is null and coalesce(p.invite_status, 'accepted') = 'accepted');
$$;

revoke all on function public.messages_active_member(uuid, uuid) from public, anon, authenticated, service_role;

-- The same for the signed-in caller, for policies; it answers about the caller alone.
create or replace function public.messages_caller_is_active_member(p_conversation_id uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select auth.uid() is not null and public.messages_active_member(p_conversation_id, auth.uid());
$$;

revoke all on function public.messages_caller_is_active_member(uuid) from public, anon;
grant execute on function public.messages_caller_is_active_member(uuid) to authenticated, service_role;

-- The other member of a direct conversation; null for a group. Asked by the write trigger,
-- which runs as the writing client; it answers only members (or the server's own roles).
create or replace function public.messages_direct_recipient(p_conversation_id uuid, p_sender_id uuid)
returns uuid
language sql
stable
security definer
set search_path = ''
as $$
    select p.user_id from public.participants p
     where p.conversation_id = p_conversation_id and p.user_id <> p_sender_id
       and (auth.uid() is null or public.is_conversation_participant(p_conversation_id, auth.uid()))
       and not coalesce((select c.is_group from public.conversations c where c.id = p_conversation_id), false)
     order by p.joined_at, p.user_id
     limit 1;
$$;

revoke all on function public.messages_direct_recipient(uuid, uuid) from public, anon;
grant execute on function public.messages_direct_recipient(uuid, uuid) to authenticated, service_role;

-- The order in which a status may move; decryption_failed stands beside it.
create or replace function public.message_status_rank(p_status text)
returns smallint
language sql
immutable
set search_path = ''
as $$
    select case p_status when 'sending' then 0 when 'sent' then 1 when 'delivered' then 2 when 'read' then 3
                         when 'decryption_failed' then 0 else null end::smallint;
$$;

-- What the server keeps whatever a client writes: the two type columns agree, the
-- recipient of a direct message is the other member, a new message starts as "sent", and
-- the key, the sender, the conversation and the status times change only through the
-- status procedure.
create or replace function public.messages_before_write()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
    -- Not the procedures below, which run as the owner.
    v_direct_caller boolean := current_user in ('anon', 'authenticated');
begin
    if tg_op = 'INSERT' then
        if new.type is not null and new.message_type is not null and new.type <> new.message_type then
            raise exception 'messages: type and message_type differ' using errcode = '22023';
        end if;
        new.type := coalesce(new.type, new.message_type, 'text');
        new.message_type := new.type;
        new.recipient_id := public.messages_direct_recipient(new.conversation_id, new.sender_id);
        if v_direct_caller then
            new.status := 'sent';
            new.delivered_at := null;
            new.read_at := null;
            new.media_downloaded_at := null;
            new.created_at := now();
        end if;
    else
        if new.type is distinct from old.type and new.message_type is distinct from old.message_type
           and new.type is distinct from new.message_type then
            raise exception 'messages: type and message_type differ' using errcode = '22023';
        elsif new.type is distinct from old.type then
            new.message_type := new.type;
        elsif new.message_type is distinct from old.message_type then
            new.type := new.message_type;
        end if;
        if new.type is null then
            raise exception 'messages: a message has a type' using errcode = '22023';
        end if;
        new.id := old.id;
        new.conversation_id := old.conversation_id;
        new.sender_id := old.sender_id;
        new.recipient_id := old.recipient_id;
        new.created_at := old.created_at;
        if v_direct_caller then
            -- The sender may only put back a message its recipient could not decrypt.
            if new.status is distinct from old.status
               and not (old.status = 'decryption_failed' and new.status = 'sent') then
                new.status := old.status;
            end if;
            new.delivered_at := old.delivered_at;
            new.read_at := old.read_at;
            new.media_downloaded_at := old.media_downloaded_at;
        end if;
        new.updated_at := now();
    end if;
    new.status_order := public.message_status_rank(new.status);
    return new;
end;
$$;

revoke all on function public.message_status_rank(text) from public, anon;
grant execute on function public.message_status_rank(text) to authenticated, service_role;
-- A trigger function is not called by name: no API role needs it.
revoke all on function public.messages_before_write() from public, anon, authenticated, service_role;

drop trigger if exists messages_before_write on public.messages;
create trigger messages_before_write before insert or update on public.messages
    for each row execute function public.messages_before_write();

alter table public.messages enable row level security;
alter table public.message_delivery_receipts enable row level security;

revoke all on public.messages from anon, authenticated;
revoke all on public.message_delivery_receipts from anon, authenticated;
grant select, insert, update, delete on public.messages to authenticated;
grant select on public.message_delivery_receipts to authenticated;
grant all on public.messages, public.message_delivery_receipts to service_role;

drop policy if exists messages_read_by_members on public.messages;
create policy messages_read_by_members on public.messages
    for select to authenticated
    using (sender_id = auth.uid() or public.messages_caller_is_active_member(conversation_id));

drop policy if exists messages_sent_by_members on public.messages;
create policy messages_sent_by_members on public.messages
    for insert to authenticated
    with check (sender_id = auth.uid() and public.messages_caller_is_active_member(conversation_id));

drop policy if exists messages_changed_by_sender on public.messages;
create policy messages_changed_by_sender on public.messages
    for update to authenticated
    using (sender_id = auth.uid()) with check (sender_id = auth.uid());

drop policy if exists messages_deleted_by_sender on public.messages;
create policy messages_deleted_by_sender on public.messages
    for delete to authenticated
    using (sender_id = auth.uid());

-- A member sees his own receipts; a sender sees the receipts of his messages.
drop policy if exists receipts_read_by_member_or_sender on public.message_delivery_receipts;
create policy receipts_read_by_member_or_sender on public.message_delivery_receipts
    for select to authenticated
    using (user_id = auth.uid()
           or exists (select 1 from public.messages m where m.id = message_id and m.sender_id = auth.uid()));

-- The update lists of the two procedures below: an array of at most 500 rows.
create or replace function public.messages_require_update_list(p_procedure text, p_updates jsonb)
returns void
language plpgsql
immutable
set search_path = ''
as $$
begin
    if p_updates is null or jsonb_typeof(p_updates) <> 'array' then
        raise exception '%: the updates must be an array', p_procedure using errcode = '22023';
    end if;
    if jsonb_array_length(p_updates) > 500 then
        raise exception '%: at most 500 updates per call', p_procedure using errcode = '22023';
    end if;
end;
$$;

revoke all on function public.messages_require_update_list(text, jsonb) from public, anon, authenticated, service_role;

-- Status reports of received messages. Each row {"message_id", "status"?, "delivered_at"?,
-- "read_at"?, "media_downloaded_at"?} ends as one of:
--   successful: applied; "promoted" lists the rows whose status moved (forward to
--     "delivered" or "read", or to "decryption_failed" from below "read"); a status at or
--     past the reported one is kept and the row still counts as successful;
--   refused ("refused_ids"): the message is unknown, the caller sent it, or the caller is
--     not an active member of its conversation; nothing is changed;
--   failed: the row cannot be read (no uuid id, an unknown status, a bad time).
-- Times are the server's when missing, never later than now nor earlier than the message.
create or replace function public.update_message_status_batch(updates jsonb)
returns jsonb
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_caller     uuid := public.require_caller('update_message_status_batch');
    v_row        jsonb;
    v_id         uuid;
    v_status     text;
    v_time       timestamptz;
    v_media_time timestamptz;
    v_message    public.messages%rowtype;
    v_total      integer := 0;
    v_ok         integer := 0;
    v_failed     integer := 0;
    v_promoted   jsonb := '[]'::jsonb;
    v_refused    jsonb := '[]'::jsonb;
begin
    perform public.messages_require_update_list('update_message_status_batch', updates);
    for v_row in select e from jsonb_array_elements(updates) e loop
        v_total := v_total + 1;
        begin
            if jsonb_typeof(v_row) <> 'object' then
                raise exception 'not an object' using errcode = '22023';
            end if;
            v_id := (v_row ->> 'message_id')::uuid;
            v_status := v_row ->> 'status';
            if v_id is null or (v_status is not null and public.message_status_rank(v_status) is null) then
                raise exception 'bad row' using errcode = '22023';
            end if;
            v_time := case v_status when 'delivered' then (v_row ->> 'delivered_at')::timestamptz
                                    when 'read' then (v_row ->> 'read_at')::timestamptz end;
            v_media_time := (v_row ->> 'media_downloaded_at')::timestamptz;
        exception when others then
            v_failed := v_failed + 1;
            continue;
        end;

        select * into v_message from public.messages m where m.id = v_id for update;
        if not found or v_message.sender_id = v_caller
           or not public.messages_active_member(v_message.conversation_id, v_caller) then
            v_refused := v_refused || to_jsonb(v_id::text);
            continue;
        end if;

        v_time := greatest(least(coalesce(v_time, now()), now()), v_message.created_at);
        if v_status in ('delivered', 'read') and v_message.status <> 'decryption_failed'
           and public.message_status_rank(v_status) > v_message.status_order then
            update public.messages m
               set status = v_status,
                   delivered_at = coalesce(m.delivered_at, v_time),
                   read_at = case when v_status = 'read' then coalesce(m.read_at, v_time) else m.read_at end
             where m.id = v_id;
            v_promoted := v_promoted || to_jsonb(v_id::text);
        elsif v_status = 'decryption_failed' and v_message.status in ('sent', 'delivered') then
            update public.messages m set status = 'decryption_failed' where m.id = v_id;
            v_promoted := v_promoted || to_jsonb(v_id::text);
        end if;
        if v_media_time is not null then
            update public.messages m
               set media_downloaded_at = coalesce(m.media_downloaded_at,
                                                  greatest(least(v_media_time, now()), m.created_at))
             where m.id = v_id;
        end if;
        v_ok := v_ok + 1;
    end loop;
    return jsonb_build_object(
        'success', v_failed = 0,
        'results', jsonb_build_object(
            'total_updates', v_total,
            'successful', v_ok,
            'failed', v_failed,
            'refused', jsonb_array_length(v_refused),
            'promoted', v_promoted,
            'refused_ids', v_refused));
end;
$$;

-- Per-member receipts of messages the caller received: {"message_id", "status"} with
-- "delivered" or "read". Rows for messages the caller may not report on are skipped.
-- Answers the number of receipts written.
create or replace function public.record_message_delivery_receipts_batch(p_updates jsonb)
returns integer
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_caller  uuid := public.require_caller('record_message_delivery_receipts_batch');
    v_row     jsonb;
    v_id      uuid;
    v_status  text;
    v_written integer := 0;
begin
    perform public.messages_require_update_list('record_message_delivery_receipts_batch', p_updates);
    for v_row in select e from jsonb_array_elements(p_updates) e loop
        begin
            v_id := (v_row ->> 'message_id')::uuid;
        exception when others then
            continue;
        end;
        v_status := v_row ->> 'status';
        if v_id is null or v_status is null or v_status not in ('delivered', 'read') then
            continue;
        end if;
        if not exists (select 1 from public.messages m
                       where m.id = v_id and m.sender_id <> v_caller
                         and public.messages_active_member(m.conversation_id, v_caller)) then
            continue;
        end if;
        insert into public.message_delivery_receipts as r (message_id, user_id, delivered_at, read_at)
        values (v_id, v_caller, now(), case when v_status = 'read' then now() end)
        on conflict (message_id, user_id) do update
            set delivered_at = coalesce(r.delivered_at, excluded.delivered_at),
                read_at = coalesce(r.read_at, excluded.read_at);
        v_written := v_written + 1;
    end loop;
    return v_written;
end;
$$;

revoke all on function public.update_message_status_batch(jsonb) from public, anon;
revoke all on function public.record_message_delivery_receipts_batch(jsonb) from public, anon;
grant execute on function public.update_message_status_batch(jsonb) to authenticated;
grant execute on function public.record_message_delivery_receipts_batch(jsonb) to authenticated;

-- "receipts:<user id>": its owner alone listens (0060); a receipt may be posted only by a
-- member of a conversation the owner is in as well.
create or replace function public.may_post_receipt_to(p_topic text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select auth.uid() is not null and p_topic like 'receipts:%'
       and exists (select 1 from public.participants mine
                   join public.participants theirs on theirs.conversation_id = mine.conversation_id
                   where mine.user_id = auth.uid()
                     and mine.left_at is null and coalesce(mine.invite_status, 'accepted') = 'accepted'
                     and theirs.user_id::text = substr(p_topic, length('receipts:') + 1)
                     and theirs.user_id <> auth.uid());
$$;

revoke all on function public.may_post_receipt_to(text) from public, anon;
grant execute on function public.may_post_receipt_to(text) to authenticated;

drop policy if exists receipts_readers_post on realtime.messages;
create policy receipts_readers_post on realtime.messages
    for insert to authenticated
    with check (extension = 'broadcast' and public.may_post_receipt_to(realtime.topic()));

do $$
begin
    if not exists (select 1 from pg_publication_tables
                   where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = 'messages') then
        alter publication supabase_realtime add table public.messages;
    end if;
end
$$;

-- What a sent message may still become. Its text and ciphertext change only through an
-- edit of a text (within 48 hours of its creation, marked with is_edited and a new
-- edited_at), through the sender putting back a message its recipient could not decrypt,
-- or by being emptied. "decryption_failed" is reported only by a recipient the row was
-- encrypted for, and holds back only that recipient's own later receipts.

-- Who could not decrypt which message. Written only by update_message_status_batch; no
-- API role reads or writes it.
create table if not exists public.message_decryption_failures (
    message_id  uuid not null references public.messages (id) on delete cascade,
    user_id     uuid not null,
    reported_at timestamptz not null default now(),
    primary key (message_id, user_id)
);

alter table public.message_decryption_failures enable row level security;
revoke all on public.message_decryption_failures from public, anon, authenticated;
grant all on public.message_decryption_failures to service_role;

-- Whether the row was encrypted for the user: the peer of a direct message, or a member
-- holding the key of the group epoch the sender wrote it in.
create or replace function public.messages_encrypted_for(p_message public.messages, p_user_id uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select p_user_id is not null and p_user_id <> p_message.sender_id and case
        when p_message.encryption_epoch is not null then exists (
            select 1 from public.group_key_wraps w
             where w.conversation_id = p_message.conversation_id and w.epoch = p_message.encryption_epoch
               and w.target_user_id = p_user_id)
        else p_message.recipient_id is not distinct from p_user_id
    end;
$$;

revoke all on function public.messages_encrypted_for(public.messages, uuid) from public, anon, authenticated, service_role;

-- Runs after messages_column_guard (trigger names sort), on the row as the server keeps it.
create or replace function public.messages_content_guard()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
    v_edit     boolean;
    v_put_back boolean;
    v_emptied  boolean;
begin
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    if new.content is not distinct from old.content and new.encrypted_content is not distinct from old.encrypted_content then
        return new;
    end if;
    v_edit := new.is_edited and new.edited_at is not null and new.edited_at is distinct from old.edited_at
              and old.type = 'text' and old.status in ('sent', 'delivered', 'read')
              and now() <= old.created_at + interval '48 hours';
    v_put_back := old.status = 'decryption_failed' and new.status = 'sent';
    v_emptied := coalesce(new.content, '') = '' and coalesce(new.encrypted_content, '') = '';
    if not (v_edit or v_put_back or v_emptied) then
        raise exception 'messages: only an edit changes the text of a sent message' using errcode = '42501';
    end if;
    if v_edit then
        new.edited_at := now();
    end if;
    return new;
end;
$$;

revoke all on function public.messages_content_guard() from public, anon, authenticated, service_role;

drop trigger if exists messages_content_guard on public.messages;
create trigger messages_content_guard before update on public.messages
    for each row execute function public.messages_content_guard();

-- Status reports of received messages, as in 0090, with two rules more: a
-- "decryption_failed" from someone the row was not encrypted for is refused, and a
-- message held in "decryption_failed" still moves to "delivered" or "read" for a
-- recipient who did not report the failure.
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
    v_reporter   boolean;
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
           or not public.messages_active_member(v_message.conversation_id, v_caller)
           or (v_status = 'decryption_failed' and not public.messages_encrypted_for(v_message, v_caller)) then
            v_refused := v_refused || to_jsonb(v_id::text);
            continue;
        end if;

        v_time := greatest(least(coalesce(v_time, now()), now()), v_message.created_at);
        v_reporter := v_message.status = 'decryption_failed'
                      and exists (select 1 from public.message_decryption_failures f
                                  where f.message_id = v_id and f.user_id = v_caller);
        if v_status in ('delivered', 'read') and not v_reporter
           and public.message_status_rank(v_status) > v_message.status_order then
            update public.messages m
               set status = v_status,
                   delivered_at = coalesce(m.delivered_at, v_time),
                   read_at = case when v_status = 'read' then coalesce(m.read_at, v_time) else m.read_at end
             where m.id = v_id;
            v_promoted := v_promoted || to_jsonb(v_id::text);
        elsif v_status = 'decryption_failed' and v_message.status in ('sent', 'delivered') then
            insert into public.message_decryption_failures (message_id, user_id) values (v_id, v_caller)
            on conflict (message_id, user_id) do update set reported_at = now();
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

revoke all on function public.update_message_status_batch(jsonb) from public, anon;
grant execute on function public.update_message_status_batch(jsonb) to authenticated;

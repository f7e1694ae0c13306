-- A group message has one status for all its members. A member who could not decrypt it
-- reports so even after another member has read it, so that its sender seals it again for
-- him; a direct message read by its one recipient stays read.

-- Status reports as in 0421, with that rule.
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
           or (v_status = 'decryption_failed' and not public.messages_encrypted_for(v_message, v_caller))
           or (v_status = 'decryption_failed' and exists (select 1 from public.message_decryption_failures f
                                                          where f.message_id = v_id and f.user_id = v_caller)) then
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
        elsif v_status = 'decryption_failed'
              and (v_message.status in ('sent', 'delivered')
                   or (v_message.status = 'read' and v_message.encryption_epoch is not null)) then
            insert into public.message_decryption_failures (message_id, user_id) values (v_id, v_caller);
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

-- Group pictures are written and removed by the group's active admins alone, and a read
-- receipt reaches "receipts:<owner>" only from a member of the conversation it names who
-- shares it with the owner, about messages of that conversation.

create or replace function public.may_write_avatar(p_name text)
returns boolean
language sql
stable
set search_path = public, pg_temp
as $$
    select case
        when (storage.foldername(p_name))[1] = 'groups' and array_length(storage.foldername(p_name), 1) = 2 then
            -- A folder that is no group id is nobody's (the case keeps the cast from failing).
            case when (storage.foldername(p_name))[2] ~ '^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$'
                 then public.is_active_group_admin(((storage.foldername(p_name))[2])::uuid, auth.uid())
                 else false end
        else array_length(storage.foldername(p_name), 1) = 1 and (storage.foldername(p_name))[1] = auth.uid()::text
    end
$$;

-- The receipt's payload: {"c": conversation, "r": the reader (the poster), "ids": message
-- ids}. Without a payload (a socket's join) nothing may be posted: receipts go through the
-- broadcast endpoint, message by message.
create or replace function public.may_post_receipt(p_topic text, p_payload jsonb)
returns boolean
language plpgsql
stable
security definer
set search_path = ''
as $$
declare
    v_uuid constant text := '^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$';
    v_caller uuid := auth.uid();
    v_owner text := substr(p_topic, length('receipts:') + 1);
    v_conversation uuid;
    v_ids jsonb := p_payload -> 'ids';
begin
    if v_caller is null or p_topic not like 'receipts:%' or v_owner !~ v_uuid or v_owner::uuid = v_caller then
        return false;
    end if;
    if jsonb_typeof(p_payload) is distinct from 'object' or coalesce(p_payload ->> 'c', '') !~ v_uuid then
        return false;
    end if;
    if p_payload ? 'r' and p_payload ->> 'r' is distinct from v_caller::text then
        return false;
    end if;
    v_conversation := (p_payload ->> 'c')::uuid;
    if not public.messages_active_member(v_conversation, v_caller)
       or not public.messages_active_member(v_conversation, v_owner::uuid) then
        return false;
    end if;
    if jsonb_typeof(v_ids) is distinct from 'array' or jsonb_array_length(v_ids) > 500 then
        return false;
    end if;
    if exists (select 1 from jsonb_array_elements(v_ids) e
               where jsonb_typeof(e) <> 'string' or e #>> '{}' !~ v_uuid) then
        return false;
    end if;
    return not exists (select 1 from jsonb_array_elements_text(v_ids) e(id)
                       where not exists (select 1 from public.messages m
                                         where m.id = e.id::uuid and m.conversation_id = v_conversation));
end;
$$;

revoke all on function public.may_post_receipt(text, jsonb) from public, anon;
grant execute on function public.may_post_receipt(text, jsonb) to authenticated;

drop policy if exists receipts_readers_post on realtime.messages;
create policy receipts_readers_post on realtime.messages
    for insert to authenticated
    with check (extension = 'broadcast' and public.may_post_receipt(realtime.topic(), payload));

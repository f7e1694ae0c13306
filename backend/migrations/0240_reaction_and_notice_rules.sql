-- What a reaction and a group notice may claim. A reaction names the message it is on, a
-- message of its own conversation, and keeps naming it. A notice written in the clear
-- names its own sender as the member who acted ("by"); an encrypted notice is judged by
-- its receivers, who take the row's sender as the actor.

-- Whether the message is one of the conversation's, asked of a conversation the caller is
-- an active member of (for anyone else it answers false, so it tells nothing). Asked by
-- the write trigger, which runs as the writing client.
create or replace function public.messages_in_conversation(p_message_id uuid, p_conversation_id uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select p_message_id is not null and public.messages_caller_is_active_member(p_conversation_id) and exists (
        select 1 from public.messages m where m.id = p_message_id and m.conversation_id = p_conversation_id);
$$;

revoke all on function public.messages_in_conversation(uuid, uuid) from public, anon;
grant execute on function public.messages_in_conversation(uuid, uuid) to authenticated;

-- Runs after messages_before_write (trigger names sort), on the row as the server keeps it.
create or replace function public.messages_claims_guard()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
    v_notice jsonb;
begin
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    if new.type = 'reaction'
       and (tg_op = 'INSERT' or new.reply_to_message_id is distinct from old.reply_to_message_id
            or old.type is distinct from 'reaction')
       and not public.messages_in_conversation(new.reply_to_message_id, new.conversation_id) then
        raise exception 'messages: a reaction is on a message of its own conversation' using errcode = '42501';
    end if;
    if new.type = 'system' and coalesce(new.content, '') <> '' then
        begin
            v_notice := new.content::jsonb;
        exception when others then
            v_notice := null;
        end;
        if jsonb_typeof(v_notice) = 'object' and v_notice ? 'by'
           and (v_notice ->> 'by') is distinct from new.sender_id::text then
            raise exception 'messages: a notice names its sender as the actor' using errcode = '42501';
        end if;
    end if;
    return new;
end;
$$;

revoke all on function public.messages_claims_guard() from public, anon, authenticated, service_role;

drop trigger if exists messages_claims_guard on public.messages;
create trigger messages_claims_guard before insert or update on public.messages
    for each row execute function public.messages_claims_guard();

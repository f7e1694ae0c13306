-- Two columns of a message that its sender does not own. The announcement flag is set only
-- by an active admin of the group, when the message is posted, and is afterwards only
-- cleared (by an active admin: the dismissal). The reactions column is no client's to
-- write at all: reactions travel as rows of their own, each sent by its reactor, so the
-- column keeps the empty map whatever a client sends.

-- Runs after messages_content_guard (trigger names sort), on the row as the server keeps it.
create or replace function public.messages_flags_guard()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
    v_admin boolean;
begin
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    if tg_op = 'INSERT' then
        new.reactions := '{}'::jsonb;
        if new.is_announcement then
            v_admin := coalesce((select c.is_group from public.conversations c where c.id = new.conversation_id), false)
                       and public.is_active_group_admin(new.conversation_id, auth.uid());
            if not v_admin then
                raise exception 'messages: only an active admin of the group posts an announcement'
                    using errcode = '42501';
            end if;
        end if;
        return new;
    end if;
    new.reactions := old.reactions;
    if new.is_announcement is distinct from old.is_announcement then
        if new.is_announcement or not public.is_active_group_admin(old.conversation_id, auth.uid()) then
            raise exception 'messages: an announcement is only dismissed, by an active admin of the group'
                using errcode = '42501';
        end if;
    end if;
    return new;
end;
$$;

revoke all on function public.messages_flags_guard() from public, anon, authenticated, service_role;

drop trigger if exists messages_flags_guard on public.messages;
create trigger messages_flags_guard before insert or update on public.messages
    for each row execute function public.messages_flags_guard();

-- No client wrote the column before either: what it holds was not put there by a reactor.
update public.messages set reactions = '{}'::jsonb where reactions is distinct from '{}'::jsonb;

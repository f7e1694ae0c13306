-- Who may change which columns of a message. The sender edits his own message: its
-- content, its ciphertext and encryption metadata, its edit marks, its media and reply
-- columns. An active admin of a group may only take a message off the announcement
-- banner. Nobody else changes a row; the status keeps moving only through
-- update_message_status_batch (0090).

drop policy if exists messages_changed_by_sender on public.messages;
create policy messages_changed_by_sender on public.messages
    for update to authenticated
    using (sender_id = auth.uid()) with check (sender_id = auth.uid());

drop policy if exists messages_announcement_dismissed_by_admin on public.messages;
create policy messages_announcement_dismissed_by_admin on public.messages
    for update to authenticated
    using (public.is_active_group_admin(conversation_id, auth.uid()))
    with check (public.is_active_group_admin(conversation_id, auth.uid()));

-- Runs after messages_before_write (trigger names sort), so it sees the row as the server
-- keeps it.
create or replace function public.messages_column_guard()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    -- The server's own roles and the procedures that run as the owner pass.
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    if old.sender_id = auth.uid() then
        return new;
    end if;
    -- Anyone else (an admin dismissing an announcement) changes that flag alone, and only to false.
    if (to_jsonb(new) - 'is_announcement' - 'updated_at') is distinct from (to_jsonb(old) - 'is_announcement' - 'updated_at')
       or (new.is_announcement and not old.is_announcement) then
        raise exception 'messages: only the sender changes this message' using errcode = '42501';
    end if;
    return new;
end;
$$;

revoke all on function public.messages_column_guard() from public, anon, authenticated, service_role;

drop trigger if exists messages_column_guard on public.messages;
create trigger messages_column_guard before update on public.messages
    for each row execute function public.messages_column_guard();

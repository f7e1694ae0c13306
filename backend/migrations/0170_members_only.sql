-- Membership answers only to members: the helpers answer about the caller alone, and a
-- member who left reads nothing of the group from then on but his own row.

-- Whether the caller is in the conversation now: a member or an invitee who has not left.
-- Server roles without an account may ask about anyone; an account only about itself.
create or replace function public.is_conversation_participant(p_conversation_id uuid, p_user_id uuid)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select (auth.uid() is null or p_user_id = auth.uid())
       and exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = p_user_id
                     and p.left_at is null);
$$;

-- Whether the caller is an admin of the group who has not left it; as above, an account
-- is answered only about itself.
create or replace function public.is_active_group_admin(p_conversation_id uuid, p_user_id uuid)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select (auth.uid() is null or p_user_id = auth.uid())
       and exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = p_user_id
                     and p.left_at is null and p.role = 'admin'
                     and coalesce(p.invite_status, 'accepted') = 'accepted');
$$;

-- Whether anyone has a row in the conversation; the creator reads it alone until then.
create or replace function public.conversation_has_rows(p_conversation_id uuid)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select exists (select 1 from public.participants p where p.conversation_id = p_conversation_id);
$$;

-- Whether the caller left the conversation after it last changed: what he saw then, he
-- may still read; a later name or picture he does not.
create or replace function public.conversation_seen_before_leaving(p_conversation_id uuid, p_updated_at timestamptz)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = auth.uid()
                     and p.left_at is not null and p_updated_at <= p.left_at);
$$;

revoke all on function public.conversation_has_rows(uuid) from public, anon;
revoke all on function public.conversation_seen_before_leaving(uuid, timestamptz) from public, anon;
grant execute on function public.conversation_has_rows(uuid) to authenticated, service_role;
grant execute on function public.conversation_seen_before_leaving(uuid, timestamptz) to authenticated, service_role;

-- The time of a conversation's last change is the server's.
create or replace function public.conversations_updated_now() returns trigger
  language plpgsql
  set search_path = ''
as $$
begin
  new.updated_at := now();
  return new;
end
$$;
revoke all on function public.conversations_updated_now() from public, anon, authenticated;

drop trigger if exists conversations_updated_now on public.conversations;
create trigger conversations_updated_now before insert or update on public.conversations
  for each row execute function public.conversations_updated_now();

drop policy if exists conversations_read on public.conversations;
create policy conversations_read on public.conversations
    for select to authenticated
    using ((created_by = auth.uid() and not public.conversation_has_rows(id))
           or public.is_conversation_participant(id, auth.uid())
           or public.conversation_seen_before_leaving(id, updated_at));

drop policy if exists participants_read on public.participants;
create policy participants_read on public.participants
    for select to authenticated
    using (user_id = auth.uid() or public.is_conversation_participant(conversation_id, auth.uid()));

-- Leaving a group together with its sealed "left the group" notice. A member who has left
-- may no longer post, so the notice cannot follow the leave; sent before it, a refused
-- leave would leave the group reading that the member left. Here both are one
-- transaction: the notice row is stored only when the participation ends with it.
--
-- The function runs as the caller (security invoker): the row is judged by the messages
-- policies and triggers (sender, membership, claims) and the leave by the participants
-- policies, exactly as the two separate writes would be. The last active admin of a group
-- that still has other members is refused, so a group never goes without an admin.
create or replace function public.leave_group_with_notice(p_conversation_id uuid, p_notice jsonb)
returns jsonb
language plpgsql
security invoker
set search_path = ''
as $$
declare
    v_me uuid := auth.uid();
    v_role text;
    v_message_id uuid;
    v_created_at timestamptz;
begin
    if v_me is null then
        raise exception 'Not authenticated' using errcode = '42501';
    end if;
    if p_notice is null or jsonb_typeof(p_notice) <> 'object' then
        raise exception 'leave_group_with_notice: the notice is an object' using errcode = '22023';
    end if;
    if coalesce(p_notice ->> 'encrypted_content', '') = '' then
        raise exception 'leave_group_with_notice: the notice is sealed' using errcode = '22023';
    end if;

    select p.role into v_role from public.participants p
     where p.conversation_id = p_conversation_id and p.user_id = v_me and p.left_at is null
       and coalesce(p.invite_status, 'accepted') = 'accepted';
    if not found then
        raise exception 'You are not a member of this group' using errcode = '42501';
    end if;
    if v_role = 'admin'
       and not exists (select 1 from public.participants p
                        where p.conversation_id = p_conversation_id and p.user_id <> v_me and p.left_at is null
                          and coalesce(p.invite_status, 'accepted') = 'accepted' and p.role = 'admin')
       and exists (select 1 from public.participants p
                    where p.conversation_id = p_conversation_id and p.user_id <> v_me and p.left_at is null
                      and coalesce(p.invite_status, 'accepted') = 'accepted') then
        raise exception 'You are the only admin of this group' using errcode = 'check_violation';
    end if;

    insert into public.messages (id, conversation_id, sender_id, type, content, encrypted_content,
                                 encryption_metadata, is_encrypted, encryption_epoch, message_type, status,
                                 status_order)
    values ((p_notice ->> 'id')::uuid, p_conversation_id, v_me, 'system', '', p_notice ->> 'encrypted_content',
            p_notice -> 'encryption_metadata', true, (p_notice ->> 'encryption_epoch')::integer, 'system', 'sent', 1)
    returning id, created_at into v_message_id, v_created_at;

    update public.participants set left_at = now()
     where conversation_id = p_conversation_id and user_id = v_me and left_at is null;
    if not found then
        raise exception 'You are not a member of this group' using errcode = '42501';
    end if;

    return jsonb_build_object('id', v_message_id, 'created_at', v_created_at);
end;
$$;

revoke all on function public.leave_group_with_notice(uuid, jsonb) from public, anon;
grant execute on function public.leave_group_with_notice(uuid, jsonb) to authenticated;
